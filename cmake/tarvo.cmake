# The folders of src/ are layers, from the ground up. A folder may include
# and link only the folders before it in this list; the subsystems (chat to
# obs) are ordered too, so they never need each other both ways.
set(TARVO_LAYERS base platform core bus chat studio site engine library live obs host app)

# tarvo_layers_below(<name> <out>): the existing folders before <name>.
function(tarvo_layers_below name out)
  set(_below)
  foreach(layer IN LISTS TARVO_LAYERS)
    if(layer STREQUAL name)
      break()
    endif()
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${layer})
      list(APPEND _below ${layer})
    endif()
  endforeach()
  set(${out} ${_below} PARENT_SCOPE)
endfunction()

# tarvo_layer_library(<name> <sources...>): the static library tarvo_<name>,
# linked to every layer below it, with a build step that fails when one of
# the folder's files includes a folder of src/ that is not below it.
function(tarvo_layer_library name)
  add_library(tarvo_${name} STATIC ${ARGN})
  target_include_directories(tarvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(tarvo_${name} PUBLIC TARVO_VERSION="${PROJECT_VERSION}")
  target_link_libraries(tarvo_${name} PUBLIC nlohmann_json::nlohmann_json Threads::Threads)
  tarvo_layers_below(${name} _below)
  foreach(layer IN LISTS _below)
    target_link_libraries(tarvo_${name} PUBLIC tarvo_${layer})
  endforeach()
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.h ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_includes.stamp)
  list(JOIN _below "," _allowed)
  list(JOIN TARVO_LAYERS "," _layers)
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${name} "-DALLOWED=${_allowed}" "-DLAYERS=${_layers}"
            -DFOLDER=${PROJECT_SOURCE_DIR}/src/${name} -DSTAMP=${_stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${_files} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of src/${name}"
    VERBATIM)
  add_custom_target(tarvo_${name}_includes DEPENDS ${_stamp})
  add_dependencies(tarvo_${name} tarvo_${name}_includes)
endfunction()

# tarvo_subsystem(<name> [DIR <folder>] [LIBS ...] [EXCLUDE ...]): the layer
# library of src/<name> from every .cpp of the folder.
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
  tarvo_layer_library(${name} ${_srcs})
  target_link_libraries(tarvo_${name} PUBLIC ${ARG_LIBS})
endfunction()

# tarvo_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [ALONE <gtest filter>]):
# one GoogleTest program run by CTest, each test within TIMEOUT seconds (300);
# the tests matching ALONE run with no other test beside them (they change
# what other tests share, e.g. the sound server's default devices, or compare
# two moments of one run that tests starting beside it would make unequal).
function(tarvo_test name)
  cmake_parse_arguments(ARG "" "ALONE;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarvo_all tarvo_testkit GTest::gtest_main GTest::gmock ${ARG_LIBS})
  if(ARG_ALONE)
    gtest_discover_tests(${name} TEST_FILTER "-${ARG_ALONE}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    gtest_discover_tests(${name} TEST_FILTER "${ARG_ALONE}" DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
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

# tarvo_build_jobs(<out>): TARVO_JOBS compile jobs, all processors by default.
function(tarvo_build_jobs out)
  if(DEFINED ENV{TARVO_JOBS})
    set(${out} $ENV{TARVO_JOBS} PARENT_SCOPE)
  else()
    cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
    set(${out} ${_cores} PARENT_SCOPE)
  endif()
endfunction()

include(ExternalProject)
# tarvo_sub_build(<name> BINARY_DIR <dir> TARGET <target> BYPRODUCTS <files...>
#                 CMAKE_ARGS <args...>): this same tree configured a second
# time in <dir> with <args> and the compiler launchers of this build (so
# ccache serves both), building <target> only, at every build of this one.
function(tarvo_sub_build name)
  cmake_parse_arguments(ARG "" "BINARY_DIR;TARGET" "BYPRODUCTS;CMAKE_ARGS" ${ARGN})
  tarvo_build_jobs(_jobs)
  set(_launchers)
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER)
      list(APPEND _launchers -DCMAKE_${lang}_COMPILER_LAUNCHER=${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
  ExternalProject_Add(${name}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${ARG_BINARY_DIR}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS ${ARG_CMAKE_ARGS} ${_launchers}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${ARG_BINARY_DIR} --parallel ${_jobs} --target ${ARG_TARGET}
    BUILD_BYPRODUCTS ${ARG_BYPRODUCTS}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
endfunction()
