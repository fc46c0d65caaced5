pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::PULSE)
