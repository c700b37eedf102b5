#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything (Linux, sanitizer and Windows cross
# builds) and runs every test. Safe to run again: installed packages are skipped, builds are incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# --- packages -------------------------------------------------------------------------------------
bash scripts/install-deps.sh

# --- Windows cross builds (the agent and its tools) --------------------------------------------------
win_bin=""
if [ -f agent/CMakeLists.txt ]; then
    for preset in mingw64 mingw32; do
        cmake --preset "$preset" >/dev/null
        cmake --build "build-$preset" -j "$jobs"
    done
    win_bin="$root/build-mingw64/bin"
else
    # Until the agent exists, at least prove that the profile dialect cross-compiles.
    cmake --preset mingw64 >/dev/null
    cmake --build build-mingw64 -j "$jobs"
fi

# --- Linux build and all tests -------------------------------------------------------------------
cmake --preset default -DSANDOCK_WIN_BIN_DIR="$win_bin" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900

# --- Sanitizer build: the same code under ASan+UBSan; the window and Wine suites run once above ------
cmake --preset asan >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -LE 'nosan'

# --- Fuzzing: a short run of every target in scripts/fuzz-targets.txt (clang build, see scripts/fuzz.sh) -
bash scripts/fuzz.sh --seconds "${SANDOCK_FUZZ_SECONDS:-30}"

echo "All tests passed."
