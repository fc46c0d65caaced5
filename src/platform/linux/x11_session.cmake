# The X11 session shared by the X backends: XCB.
pkg_check_modules(TARVO_X11_SESSION REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::TARVO_X11_SESSION)
