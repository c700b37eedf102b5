#!/usr/bin/env bash
# Report benchmark: sandock-report against postsandock on the same generated results folder, and how
# fast the written page is usable in headless Chromium.
#
# Usage: bench/report/run_bench.sh [BIN_DIR] [SAMPLES]
#   BIN_DIR  the build's bin folder with sandock-report, postsandock and velmorpsp.psp (default: build/bin)
#   SAMPLES  number of generated analyses (default: 1000)
# BENCH_RUNS=N in the environment: runs of each program (default 2; the fastest counts).
# Everything generated lives in a temporary folder that is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
samples=${2:-1000}
runs=${BENCH_RUNS:-2}  # alternating runs of each program; the best one counts

for prog in sandock-report postsandock velmorpsp.psp; do
    [ -x "$bin/$prog" ] || { echo "missing $bin/$prog (build first)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package: time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/report-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "Generating $samples analyses ..."
results="$work/results"
python3 "$root/bench/postproc/gen_results.py" "$results" "$samples"
du -sm "$results" | awk '{print "Results folder: " $1 " MB"}'
cat "$results"/* > /dev/null

# "wall user sys maxrss_kb" of one run.
measure() {
    local out=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$out"
    cat "$work/time"
}
best() { sort -n -k1,1 | head -n1; }

post=() rep=()
for _ in $(seq "$runs"); do
    # Alternating, so a change in the machine's load hits both alike.
    post+=("$(measure "$work/post.txt" "$bin/postsandock" "$results")")
    rep+=("$(measure "$work/rep.txt" "$bin/sandock-report" "$results" -o "$work/out")")
done
p=$(printf '%s\n' "${post[@]}" | best)
r=$(printf '%s\n' "${rep[@]}" | best)
lines=$(($(wc -l < "$work/post.txt") - 2))
html_mb=$(du -m "$work/out/report.html" | cut -f1)
json_mb=$(du -m "$work/out/report.json" | cut -f1)
awk -v p="$p" -v r="$r" -v n="$samples" -v lines="$lines" -v h="$html_mb" -v j="$json_mb" 'BEGIN {
    split(p, P, " "); split(r, R, " ");
    printf "postsandock:    %.2f s wall (%.2f s CPU with the plug-ins), %d finding lines\n", P[1], P[2] + P[3], lines;
    printf "sandock-report: %.2f s wall (%.2f s CPU with the plug-ins), peak memory %.1f MB\n",
           R[1], R[2] + R[3], R[4] / 1024;
    printf "Ratio report / postsandock: %.2f by wall time, %.2f by CPU time (goal <= 1.2)\n",
           R[1] / P[1], (R[2] + R[3]) / (P[2] + P[3]);
    printf "report.html %d MB, report.json %d MB for %d samples\n", h, j, n;
}'
python3 - "$work/out/report.json" "$lines" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
n = sum(len(s["findings"]) for s in doc["samples"])
print(f"report.json: {len(doc['samples'])} samples, {n} findings (postsandock printed {sys.argv[2]})")
PY
if [ -x /usr/bin/chromium ]; then
    echo "Page in headless Chromium (1280 x 800):"
    python3 "$here/page_ready.py" "$work/out/report.html" 3
fi
