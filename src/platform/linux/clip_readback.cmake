# Decoding of clips for checks: the demuxer, the decoders, and the sample and
# pixel converters.
pkg_check_modules(TARVO_READBACK_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale libswresample)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::TARVO_READBACK_AV)
