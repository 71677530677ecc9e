# The libFuzzer binary needs clang while the project builds with g++, so the
# test build compiles it in a sub-build of this same source tree with
# clang++ and TESSELMARK_FUZZ=ON (target `tesselmark_fuzz`, binary
# <build>/fuzz/tests/fuzz/tesselmark_fuzz). Only test builds include this,
# so `pip install .` never pays for it; without clang++ or its libFuzzer
# runtime the harness is skipped with a note.
find_program(TESSELMARK_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
if(NOT TESSELMARK_CLANGXX)
  message(STATUS "Fuzz harness: no clang++, not built")
  return()
endif()

set(_probe "${CMAKE_CURRENT_BINARY_DIR}/fuzz-probe")
file(WRITE "${_probe}/probe.cpp" [=[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
]=])
execute_process(
  COMMAND "${TESSELMARK_CLANGXX}" -fsanitize=fuzzer,address,undefined probe.cpp -o probe
  WORKING_DIRECTORY "${_probe}"
  RESULT_VARIABLE _probe_result
  OUTPUT_QUIET ERROR_QUIET)
if(NOT _probe_result EQUAL 0)
  message(STATUS "Fuzz harness: ${TESSELMARK_CLANGXX} cannot link libFuzzer "
                 "(Debian: libclang-rt-14-dev), not built")
  return()
endif()
message(STATUS "Fuzz harness: built with ${TESSELMARK_CLANGXX}")

include(ExternalProject)
ExternalProject_Add(tesselmark_fuzz
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${CMAKE_BINARY_DIR}/fuzz"
  CMAKE_ARGS
    -DCMAKE_CXX_COMPILER=${TESSELMARK_CLANGXX}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DTESSELMARK_FUZZ=ON
    -DTESSELMARK_SANITIZE=ON
    -DTESSELMARK_BUILD_MODULE=OFF
    -DTESSELMARK_BUILD_TESTS=OFF
    -DPython_EXECUTABLE=${Python_EXECUTABLE}
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
  # Two jobs at most, like the build around it.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 2
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")
