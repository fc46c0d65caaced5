pkg_check_modules(TRAY REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::TRAY)
