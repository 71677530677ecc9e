#!/usr/bin/env bash
# Every test of the project: installs the module with its test dependencies
# into the active Python, builds and runs the C++ core tests, then runs the
# Python suite against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3}
"$PY" -m pip install --quiet --upgrade pip >/dev/null 2>&1 || true
"$PY" -m pip install --quiet '.[test]'

if ! [ -f /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    # shellcheck source=tests/apt.sh
    . tests/apt.sh
    apt_get update -qq && apt_get install -y -qq libgtest-dev >/dev/null
  else
    echo "GoogleTest is missing: install Debian's libgtest-dev (sudo apt-get install libgtest-dev)" >&2
    exit 1
  fi
fi

BUILD=build/tests
cmake -S . -B "$BUILD" -DTESSELMARK_BUILD_TESTS=ON -DTESSELMARK_BUILD_MODULE=OFF \
  -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target tesselmark_cpp_tests
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"

# Run from the tests folder so the installed module is the one imported.
"$PY" -m pytest -q tests "$@"
