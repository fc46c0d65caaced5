# libavcodec (H.264 encoders), libswscale (NV12 conversion) and libavutil.
pkg_check_modules(LAVC REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::LAVC)
