pkg_check_modules(BANNER_X REQUIRED IMPORTED_TARGET xcb xcb-shape xcb-randr cairo-xcb pangocairo)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::BANNER_X)
