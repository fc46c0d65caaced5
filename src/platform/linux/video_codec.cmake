# libavcodec (H.264 encoders), libswscale (NV12 conversion) and libavutil.
pkg_check_modules(LAVC REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
target_link_libraries(tarvo_platform PUBLIC PkgConfig::LAVC)
# The direct BGRA to NV12 pass is written to be vectorised.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/nv12_scaler.cpp APPEND PROPERTY COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O3>)
