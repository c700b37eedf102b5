#!/usr/bin/env bash
# postsandock over many result files: one build against another (the previous runner, one plug-in
# call after the other, against the pool), the same results folder, the same plug-in. Prints wall and
# CPU time of each, the speed-up, and whether the two reports are byte-identical (cmp).
#
# Usage: bench/postproc/parallel_bench.sh OLD_BIN NEW_BIN [SAMPLES] [EXTRA] [ROUNDS]
#   OLD_BIN, NEW_BIN  bin folders, each with postsandock, velmorpsp and velmorpsp.psp
#   SAMPLES           generated analyses (default: 5000)
#   EXTRA             small text results per sample beside the four usual ones, so that each sample
#                     has 4 + EXTRA files for the plug-ins (default: 6, ten files)
#   ROUNDS            runs of each, alternating (default: 3); the medians are compared
# Everything generated lives in a temporary folder that is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
samples=${3:-5000}
extra=${4:-6}
rounds=${5:-3}

for bin in "$old" "$new"; do
    for prog in postsandock velmorpsp velmorpsp.psp; do
        [ -x "$bin/$prog" ] || { echo "missing $bin/$prog (build first)" >&2; exit 1; }
    done
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package: time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/postproc-parallel.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "Generating $samples analyses with $((4 + extra)) result files each ..."
python3 "$here/gen_results.py" "$work/results" "$samples" --extra "$extra"
cat "$work/results"/* > /dev/null  # both read from the page cache

# Appends "wall cpu maxrss_kb" of one run to the file named first; the report goes to the second.
measure() {
    local times=$1 out=$2
    shift 2
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$out"
    awk '{ print $1, $2 + $3, $4 }' "$work/time" >> "$times"
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in $(seq "$rounds"); do
    measure "$work/old.times" "$work/old.txt" "$old/postsandock" "$work/results"
    measure "$work/new.times" "$work/new.txt" "$new/postsandock" "$work/results"
    cmp "$work/old.txt" "$work/new.txt" || { echo "The reports differ." >&2; exit 1; }
done

median() { sort -n -k"$2","$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { print v[int((NR + 1) / 2)] }'; }
ow=$(median "$work/old.times" 1) nw=$(median "$work/new.times" 1)
oc=$(median "$work/old.times" 2) nc=$(median "$work/new.times" 2)
nm=$(median "$work/new.times" 3)
lines=$(wc -l < "$work/new.txt")
echo "Processors: $(nproc); load average before the runs: $load, after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v ow="$ow" -v nw="$nw" -v oc="$oc" -v nc="$nc" -v nm="$nm" -v l="$lines" -v r="$rounds" 'BEGIN {
    printf "Report: %d lines, byte-identical in all %d rounds (cmp)\n", l, r;
    printf "old postsandock: %.1f s wall, %.1f s CPU (median)\n", ow, oc;
    printf "new postsandock: %.1f s wall, %.1f s CPU (median), peak memory %.1f MB\n", nw, nc, nm / 1024;
    printf "Speed-up by wall time: %.2f\n", ow / nw;
}'
