# X11 capture: MIT-SHM images, Composite window pixmaps, Damage, RandR.
pkg_check_modules(XCAPTURE REQUIRED IMPORTED_TARGET xcb-shm xcb-composite xcb-damage xcb-xfixes xcb-randr)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::XCAPTURE)
