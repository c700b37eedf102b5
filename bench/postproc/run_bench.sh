#!/usr/bin/env bash
# Post-processing benchmark: velmorpsp against `grep -c -F WriteFile` on one generated Process Monitor
# export, velmorpsp's peak memory, and postsandock over a generated results directory.
#
# Usage: bench/postproc/run_bench.sh [BIN_DIR] [SIZE_MB] [SAMPLES]
#   BIN_DIR  the build's bin folder with postsandock, velmorpsp and velmorpsp.psp (default: build/bin)
#   SIZE_MB  size of the generated export (default: 1024)
#   SAMPLES  number of generated analyses for the runner (default: 1000)
# Everything generated lives in a temporary folder that is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
size_mb=${2:-1024}
samples=${3:-1000}
runs=3

for prog in velmorpsp velmorpsp.psp postsandock; do
    [ -x "$bin/$prog" ] || { echo "missing $bin/$prog (build first)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package: time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/postproc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

csv="$work/bench++00+exe++procmon.csv"
echo "Generating a ${size_mb} MB Process Monitor export ..."
python3 "$here/gen_procmon.py" "$csv" "$size_mb"
bytes=$(stat -c %s "$csv")
lines=$(wc -l < "$csv")
cat "$csv" > /dev/null  # both contenders read from the page cache

# Prints "wall user sys maxrss_kb" of one run; the program's output goes to the named file.
measure() {
    local out=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$out"
    cat "$work/time"
}

best_wall() { sort -n -k1,1 | head -n1; }

grep_runs=() velmor_runs=()
for _ in $(seq "$runs"); do
    grep_runs+=("$(measure "$work/grep.out" grep -c -F WriteFile "$csv")")
    velmor_runs+=("$(measure "$work/velmor.out" "$bin/velmorpsp" "$csv")")
done
g=$(printf '%s\n' "${grep_runs[@]}" | best_wall)
v=$(printf '%s\n' "${velmor_runs[@]}" | best_wall)
vmax=$(printf '%s\n' "${velmor_runs[@]}" | awk 'BEGIN{m=0} {if ($4>m) m=$4} END{print m}')
findings=$(wc -l < "$work/velmor.out")
writes=$(cat "$work/grep.out")

# Memory against size: the same mix at a quarter of the size must need about the same memory.
head -c $((bytes / 4)) "$csv" > "$work/quarter++procmon.csv"
q=$(measure "$work/quarter.out" "$bin/velmorpsp" "$work/quarter++procmon.csv")
rm -f "$csv" "$work/quarter++procmon.csv"

# One 256 MB line without a line end and without any event: nothing of it needs keeping.
head -c $((256 * 1048576)) /dev/zero | tr '\0' 'x' > "$work/oneline++procmon.csv"
o=$(measure "$work/oneline.out" "$bin/velmorpsp" "$work/oneline++procmon.csv")
rm -f "$work/oneline++procmon.csv"

awk -v b="$bytes" -v l="$lines" -v w="$writes" -v f="$findings" -v g="$g" -v v="$v" -v vmax="$vmax" -v q="$q" -v o="$o" '
BEGIN {
    split(g, G, " "); split(v, V, " "); split(q, Q, " "); split(o, O, " ");
    mb = b / 1048576;
    printf "File: %.0f MB, %d lines, %d WriteFile lines, %d findings\n", mb, l, w, f;
    printf "grep -c -F WriteFile: %.2f s wall (%.2f s CPU), %.0f MB/s\n", G[1], G[2] + G[3], mb / G[1];
    printf "velmorpsp:            %.2f s wall (%.2f s CPU), %.0f MB/s\n", V[1], V[2] + V[3], mb / V[1];
    printf "Throughput ratio velmorpsp/grep: %.2f by wall time, %.2f by CPU time\n",
           G[1] / V[1], (G[2] + G[3]) / (V[2] + V[3]);
    printf "velmorpsp peak memory: %.1f MB (full file), %.1f MB (first quarter)\n", vmax / 1024, Q[4] / 1024;
    printf "velmorpsp on one 256 MB line without events: %.2f s, peak memory %.1f MB\n", O[1], O[4] / 1024;
}'

echo
echo "Generating $samples analyses for postsandock ..."
results="$work/results"
python3 "$here/gen_results.py" "$results" "$samples"
du -sm "$results" | awk '{print "Results directory: " $1 " MB"}'
cat "$results"/* > /dev/null
before=$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'postsandock.*' | wc -l)
r=$(measure "$work/report.txt" "$bin/postsandock" "$results")
reported=$(($(wc -l < "$work/report.txt") - 2))
with_address=$(awk -F';' 'NR > 2 && $3 != "" {n++} END {print n + 0}' "$work/report.txt")
awk -v r="$r" -v n="$samples" -v rep="$reported" -v a="$with_address" 'BEGIN {
    split(r, R, " ");
    printf "postsandock: %d samples in %.2f s wall (%.2f s CPU with the plug-ins), %.1f ms per sample\n",
           n, R[1], R[2] + R[3], 1000 * R[1] / n;
    printf "Report: %d lines, %d of them with a sample address; runner peak memory %.1f MB\n",
           rep, a, R[4] / 1024;
}'
after=$(find "${TMPDIR:-/tmp}" -maxdepth 1 -name 'postsandock.*' | wc -l)
echo "Extraction folders left behind: $((after - before))"
