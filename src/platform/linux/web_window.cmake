pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::WEBKITGTK)
