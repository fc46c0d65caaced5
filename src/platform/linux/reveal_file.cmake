pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::GIO)
