# X11 capture: MIT-SHM images, Composite window pixmaps, Damage, RandR.
pkg_check_modules(XCAPTURE REQUIRED IMPORTED_TARGET x11 xext xcomposite xdamage xfixes xrandr)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::XCAPTURE)
