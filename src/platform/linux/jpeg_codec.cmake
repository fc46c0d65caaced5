# JPEG encoding and decoding: libjpeg-turbo through its libjpeg interface.
pkg_check_modules(JPEG_CODEC REQUIRED IMPORTED_TARGET libjpeg)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::JPEG_CODEC)
