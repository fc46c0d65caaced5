# The HTTP transport: libcurl (libcurl4-openssl-dev).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::CURL)
