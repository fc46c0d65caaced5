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
