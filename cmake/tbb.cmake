# oneTBB comes from PyPI: `tbb-devel` at build time (headers and libtbb.so),
# `tbb` at run time, installed into the same prefix as the interpreter's
# lib/ directory. The module finds it there through a relative rpath, so a
# plain `pip install .` is self-contained. A system oneTBB is the fallback.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c [=[
import importlib.metadata as m, pathlib
d = m.distribution("tbb-devel")
h = next(f for f in d.files if str(f).endswith("oneapi/tbb.h"))
print(pathlib.Path(d.locate_file(h)).resolve().parents[2])
]=]
  OUTPUT_VARIABLE TESSELMARK_TBB_PREFIX
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _tbb_probe
  ERROR_QUIET)

add_library(tesselmark_tbb INTERFACE)
if(_tbb_probe EQUAL 0 AND EXISTS "${TESSELMARK_TBB_PREFIX}/include/oneapi/tbb.h")
  find_library(TESSELMARK_TBB_LIBRARY NAMES tbb libtbb.so.12
    PATHS "${TESSELMARK_TBB_PREFIX}/lib" NO_DEFAULT_PATH REQUIRED)
  message(STATUS "oneTBB from the Python environment: ${TESSELMARK_TBB_PREFIX}")
  target_include_directories(tesselmark_tbb SYSTEM INTERFACE "${TESSELMARK_TBB_PREFIX}/include")
  target_link_libraries(tesselmark_tbb INTERFACE "${TESSELMARK_TBB_LIBRARY}")
  set(TESSELMARK_TBB_LIBDIR "${TESSELMARK_TBB_PREFIX}/lib")
else()
  find_package(TBB REQUIRED)
  message(STATUS "oneTBB from the system")
  target_link_libraries(tesselmark_tbb INTERFACE TBB::tbb)
  set(TESSELMARK_TBB_LIBDIR "")
endif()
