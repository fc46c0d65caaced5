# tarvo_subsystem(<name> [DIR <folder>] [LIBS ...] [EXCLUDE ...]): a static library tarvo_<name> from every
# .cpp of src/<name> (and of src/<name>/linux for the platform layer), with
# src/ as the include root.
function(tarvo_subsystem name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _srcs ${ARG_DIR}/${ex})
  endforeach()
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(tarvo_${name} STATIC ${_srcs})
  target_include_directories(tarvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(tarvo_${name} PUBLIC TARVO_VERSION="${PROJECT_VERSION}")
  target_link_libraries(tarvo_${name} PUBLIC nlohmann_json::nlohmann_json Threads::Threads ${ARG_LIBS})
endfunction()

# tarvo_test(<name> SOURCES ... [LIBS ...]): one GoogleTest program run by CTest.
function(tarvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarvo_all tarvo_testkit GTest::gtest_main GTest::gmock ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# tarvo_web_view_program(<target>): a program that runs the web view in its
# own process. JavaScriptCore releases its shared pointers through
# libstdc++'s weak helpers; exported from a sanitized program they would
# replace the library's own copies, whose vptr check then trips over
# JavaScriptCore's uninstrumented objects. The program keeps them to itself.
function(tarvo_web_view_program target)
  set(_exports ${CMAKE_BINARY_DIR}/tarvo_web_view_program.map)
  file(WRITE ${_exports} "{ local: _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE19_M_release_last_useEv; _ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv; };\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${_exports})
endfunction()
