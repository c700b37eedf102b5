#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz": clang, ASan+UBSan) and runs each registered target
# (scripts/fuzz-targets.txt) for a given time.
#
#   scripts/fuzz.sh [--seconds N] [target ...]
#
# --seconds N   run time of each target (default 3600: the long run; the test script uses 30)
# target ...    only these targets (default: every target in the list)
#
# Each target keeps a working corpus in build-fuzz/corpus/TARGET (it grows from run to run; the seeds in
# the repository are only read). A failing input is saved as build-fuzz/artifacts/TARGET/crash-* (or
# leak-*, timeout-*, oom-*); reproduce it with build-fuzz/bin/TARGET FILE. A summary of executions and
# results goes to standard output and build-fuzz/fuzz-summary.txt. Exit status 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=3600
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
        *) targets+=("$1"); shift ;;
    esac
done

declare -A seeds maxlen
listed=()
while read -r name corpus longest _; do
    [ -z "$name" ] && continue
    seeds[$name]="$corpus"
    maxlen[$name]="${longest:-8192}"
    listed+=("$name")
done < <(sed -e 's/#.*//' scripts/fuzz-targets.txt)
[ ${#targets[@]} -gt 0 ] || targets=("${listed[@]}")
for t in "${targets[@]}"; do
    [ -n "${seeds[$t]:-}" ] || { echo "fuzz.sh: $t is not in scripts/fuzz-targets.txt" >&2; exit 2; }
done

cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)"

summary="$root/build-fuzz/fuzz-summary.txt"
: > "$summary"
failed=0
for t in "${targets[@]}"; do
    corpus="$root/build-fuzz/corpus/$t"
    artifacts="$root/build-fuzz/artifacts/$t"
    log="$root/build-fuzz/$t.log"
    mkdir -p "$corpus" "$artifacts"
    status=0
    ( cd "$artifacts" && ASAN_OPTIONS=detect_leaks=1 "$root/build-fuzz/bin/$t" \
        -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len="${maxlen[$t]}" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$root/${seeds[$t]}" ) >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    files=$(find "$corpus" -type f | wc -l)
    if [ "$status" -eq 0 ]; then
        result="no failure"
    else
        result="FAILED (exit $status; input in $artifacts, log in $log)"
        failed=1
    fi
    line="$t: ${runs:-0} executions in ${seconds} s, corpus $files inputs, $result"
    echo "$line" | tee -a "$summary"
done
exit $failed
