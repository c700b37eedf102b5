#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything (Windows cross builds, Linux, sanitizer
# and a plain packager's build) and runs every test. Safe to run again: installed packages are skipped,
# builds are incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# --- packages -------------------------------------------------------------------------------------
bash scripts/install-deps.sh

# --- Windows cross builds (the agent and its tools) --------------------------------------------------
for preset in mingw64 mingw32; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done

# --- Linux build and all tests, the Wine and whole-system tests over build-mingw64/bin ----------------
cmake --preset full >/dev/null
cmake --build --preset full -j "$jobs"
ctest --preset all -j "$jobs"

# --- The demo as a user runs it, with two Probands at once on one queue (each sample analysed once) ---
bash scripts/demo.sh --probands 2 >build/demo-probands.log 2>&1 ||
    { tail -n 60 build/demo-probands.log; echo "The two-Proband demo failed (build/demo-probands.log)."; exit 1; }
tail -n 25 build/demo-probands.log

# --- Sanitizer build: the same code under ASan+UBSan; the window and Wine suites run once above ------
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# --- A plain build as a packager or a newcomer makes it: no preset, so no warnings-as-errors ---------
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSANDOCK_TESTS=OFF -DSANDOCK_BENCH=OFF >/dev/null
cmake --build build-release -j "$jobs"

# --- Fuzzing: a short run of every target in scripts/fuzz-targets.txt (clang build, see scripts/fuzz.sh) -
bash scripts/fuzz.sh --seconds "${SANDOCK_FUZZ_SECONDS:-30}"

echo "All tests passed."
