# The fuzz targets: each <name>_fuzz.cpp of this folder, its seeds in
# ../corpus/<name>/ and, where the format has keywords, ../dict/<name>.dict.
# Read by fuzz_build.cmake and by tests/fuzz/CMakeLists.txt.
file(GLOB _fuzz_programs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
set(TARVO_FUZZ_TARGETS)
foreach(_program IN LISTS _fuzz_programs)
  get_filename_component(_name ${_program} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" _name ${_name})
  list(APPEND TARVO_FUZZ_TARGETS ${_name})
endforeach()
