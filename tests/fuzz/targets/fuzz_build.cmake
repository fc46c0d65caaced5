# The libFuzzer build: the whole project configured with clang and
# -DTARVO_FUZZ_BUILD=ON, which includes this file before it defines the
# libraries of src/. Every library is then compiled for the fuzzer
# (libFuzzer's coverage, AddressSanitizer, UndefinedBehaviorSanitizer) from
# its own sources, and each fuzz target links the libraries: a source added
# to a library reaches the fuzz targets with it. tests/fuzz/CMakeLists.txt
# runs this build inside the main one when TARVO_FUZZ is on; it also runs
# alone:
#   cmake -S . -B build-fuzz -G Ninja -DTARVO_FUZZ_BUILD=ON -DTARVO_TESTS=OFF \
#         -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
#   cmake --build build-fuzz --target tarvo_fuzzers
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++")
endif()

add_compile_options(-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

# What the fuzz targets put in place of the desktop (the key store, the
# program's services, the chat thread) and the test fakes they drive; linked
# as objects, so the libraries' own versions of the stubs are never taken.
add_library(tarvo_fuzz_support OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/data_protection_stub.cpp ${CMAKE_CURRENT_LIST_DIR}/app_services_stub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_thread_stub.cpp
  ${PROJECT_SOURCE_DIR}/tests/fakes/recording_proxy.cpp ${PROJECT_SOURCE_DIR}/tests/fakes/fake_sleeper.cpp)
target_include_directories(tarvo_fuzz_support PUBLIC ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tarvo_fuzz_support PUBLIC tarvo_app)

add_custom_target(tarvo_fuzzers)
foreach(t IN LISTS TARVO_FUZZ_TARGETS)
  add_executable(${t}_fuzz ${CMAKE_CURRENT_LIST_DIR}/${t}_fuzz.cpp)
  target_link_libraries(${t}_fuzz PRIVATE tarvo_fuzz_support)
  # Only the shared libraries a target uses are loaded (the layers bring the
  # window toolkit's dozens otherwise).
  target_link_options(${t}_fuzz PRIVATE -fsanitize=fuzzer -Wl,--as-needed)
  add_dependencies(tarvo_fuzzers ${t}_fuzz)
endforeach()
# The page command target runs the trim worker on the seed clips.
target_compile_definitions(page_command_fuzz PRIVATE TARVO_FUZZ_CLIPS="${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/mp4_faststart")
