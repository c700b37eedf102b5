#!/usr/bin/env bash
# Post-processing benchmark: velmorpsp against `grep -c -F WriteFile` on one generated Process Monitor
# export, velmorpsp's peak memory (also on hostile inputs: an endless event line, millions of distinct
# findings, many written files named in many registry values), and postsandock over a generated results
# directory with the share of its run spent on picking files.
#
# Usage: bench/postproc/run_bench.sh [BIN_DIR] [SIZE_MB] [SAMPLES] [DISTINCT]
#   BIN_DIR   the build's bin folder with postsandock, velmorpsp, velmorpsp.psp and postproc_match_bench
#             (default: build/bin)
#   SIZE_MB   size of the generated export (default: 1024)
#   SAMPLES   number of generated analyses for the runner, five result files each (default: 2000)
#   DISTINCT  number of distinct queries in the capture listing (default: 10000000)
# Everything generated lives in a temporary folder that is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
size_mb=${2:-1024}
samples=${3:-2000}
distinct=${4:-10000000}
runs=3

for prog in velmorpsp velmorpsp.psp postsandock postproc_match_bench; do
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

# One 512 MB line that begins like a registry event and never ends: only a few KB of it are kept.
{
    printf '"1","s.exe","1","RegSetValue","HKCU\\K","SUCCESS","'
    head -c $((512 * 1048576)) /dev/zero | tr '\0' 'v'
} > "$work/event++procmon.csv"
e=$(measure "$work/event.out" "$bin/velmorpsp" "$work/event++procmon.csv")
rm -f "$work/event++procmon.csv"

# Many distinct findings: a capture listing of distinct queries, one finding each.
awk -v n="$distinct" 'BEGIN { for (i = 0; i < n; i++)
    printf "12:00:00.%06d IP 10.0.2.15.1030 > 10.0.2.3.53: 4660+ A? h%08d.example.com. (33)\n", i % 1000000, i }' \
    > "$work/distinct++windump.txt"
d=$(measure "$work/distinct.out" "$bin/velmorpsp" "$work/distinct++windump.txt")
dlines=$(wc -l < "$work/distinct.out")
rm -f "$work/distinct++windump.txt" "$work/distinct.out"

# 60 000 written files, each named in one of 60 000 registry values.
python3 - "$work/named++procmon.csv" <<'PY'
import sys
n = 60000
with open(sys.argv[1], "w", newline="") as f:
    f.write('"Time of Day","Process Name","PID","Operation","Path","Result","Detail"\r\n')
    for i in range(n):
        f.write(f'"10:00:01","s.exe","1","WriteFile","C:\\Temp\\drop{i:06d}.exe","SUCCESS","Offset: 0"\r\n')
    for i in range(n):
        f.write(f'"10:00:02","s.exe","1","RegSetValue","HKCU\\Software\\V{i:06d}","SUCCESS",'
                f'"Type: REG_SZ, Length: 40, Data: C:\\Temp\\drop{(i * 7) % n:06d}.exe"\r\n')
PY
r60=$(measure "$work/named.out" "$bin/velmorpsp" "$work/named++procmon.csv")
named=$(grep -c '^a;A written file' "$work/named.out" || true)
rm -f "$work/named++procmon.csv"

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
awk -v e="$e" -v d="$d" -v dl="$dlines" -v r="$r60" -v nm="$named" 'BEGIN {
    split(e, E, " "); split(d, D, " "); split(r, R, " ");
    printf "velmorpsp on one endless 512 MB registry event line: %.2f s CPU, peak memory %.1f MB\n",
           E[2] + E[3], E[4] / 1024;
    printf "velmorpsp on %d distinct findings: %.2f s CPU, peak memory %.1f MB\n", dl, D[2] + D[3], D[4] / 1024;
    printf "velmorpsp on 60 000 written files x 60 000 registry values: %.2f s CPU, %d files found in values\n",
           R[2] + R[3], nm;
}'

echo
echo "Generating $samples analyses ($((5 * samples)) result files) for postsandock ..."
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
# Picking every sample's files out of the listing, against the whole run.
"$bin/postproc_match_bench" "$results" | tee "$work/match.txt"
awk -v r="$r" '/through the index/ { split(r, R, " "); printf "Matching share of the postsandock run: %.2f %%\n", 100 * $5 / R[1] }' \
    "$work/match.txt"
