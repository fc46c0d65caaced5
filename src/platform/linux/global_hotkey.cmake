pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::XCB)
