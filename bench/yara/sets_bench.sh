#!/usr/bin/env bash
# Post-processing with yarapsp and a large rule set against one `yara -r` run over the same files: a
# generated set in community shapes (plugins/tests/yara_rule_set.py), 50 samples x 10 result files.
# Prints the load time of the compiled set, the wall and CPU times (user + system, children included)
# of each run, the throughput ratio, and whether yarapsp and the tool found the same rule-file pairs.
#
#   bash bench/yara/sets_bench.sh [BIN_DIR] [RULE_FILES] [RULES_PER_FILE]
#        (BIN_DIR: where postsandock and yarapsp lie, default build/bin; default 200 x 20 rules)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/bin}
rule_files=${2:-200}
per_file=${3:-20}
gen=$root/plugins/tests/yara_rule_set.py
for p in postsandock yarapsp; do
    [ -x "$bin/$p" ] || { echo "sets_bench.sh: $bin/$p not built" >&2; exit 1; }
done
command -v yara >/dev/null || { echo "sets_bench.sh: the yara command line tool is missing (Debian package yara)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/sandock-yara-sets.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 "$gen" generate --rules "$work/rules" --results "$work/results" --rule-files "$rule_files" \
    --rules-per-file "$per_file" --samples 50 --files-per-sample 10 --seed 11
cat "$work"/results/* >/dev/null

# The runner with yarapsp as its only plug-in; and the same plug-in behind a script that does not answer
# --capabilities, so that the runner calls it once per file (the contract before several files per call).
mkdir -p "$work/bin" "$work/bin1" "$work/home"
for d in bin bin1; do
    cp "$bin/postsandock" "$bin/yarapsp" "$work/$d/"
done
ln -s yarapsp "$work/bin/yarapsp.psp"
printf '#!/bin/sh\n[ "$1" = --capabilities ] && exit 0\nexec "$(dirname "$0")/yarapsp" "$1"\n' >"$work/bin1/onepsp.bat"
chmod +x "$work/bin1/onepsp.bat"
export HOME=$work/home SANDOCK_YARA_RULES=$work/rules

clock() {  # command...: "wall cpu" of one run (cpu: user + system of the command and its children)
    local TIMEFORMAT='%R %U %S' t
    t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
    awk -v t="$t" 'BEGIN { split(t, p, " "); printf "%.2f %.2f\n", p[1], p[2] + p[3] }'
}
best() {  # runs command... three times, prints the best "wall cpu" by wall time
    local b="" r
    for _ in 1 2 3; do
        r=$(clock "$@")
        if [ -z "$b" ] || awk -v a="${r%% *}" -v c="${b%% *}" 'BEGIN { exit !(a < c) }'; then b=$r; fi
    done
    echo "$b"
}

# Compiled and cached once, as in every later report; the load alone: yarapsp on an empty file.
: >"$work/empty.bin"
"$bin/yarapsp" "$work/empty.bin" >/dev/null
load=$(best "$bin/yarapsp" "$work/empty.bin")
yarac $(for e in filename filepath extension filetype owner; do printf -- '-d %s= ' $e; done) \
    "$work"/rules/*.yar "$work/set.yarc"
tool_src=$(best yara -r $(for e in filename filepath extension filetype owner; do printf -- '-d %s= ' $e; done) \
    "$work"/rules/*.yar "$work/results")
tool=$(best yara -C -r "$work/set.yarc" "$work/results")
many=$(best "$work/bin/postsandock" "$work/results")
single=$(clock "$work/bin1/postsandock" "$work/results")
"$work/bin/postsandock" "$work/results" >"$work/many.txt"
"$work/bin1/postsandock" "$work/results" >"$work/single.txt"
files=$(ls "$work/results" | wc -l)
rules=$(cat "$work"/rules/*.yar | grep -c '^rule ')
same=no
cmp -s "$work/many.txt" "$work/single.txt" && same=yes

echo "rules:                      $rules in $rule_files files"
echo "result files:               $files ($(grep -c ';YARA rule' "$work/many.txt") findings)"
echo "load of the compiled set:   ${load%% *} s wall, ${load##* } s CPU"
echo "yara -r (sources):          ${tool_src%% *} s wall, ${tool_src##* } s CPU"
echo "yara -C -r (compiled set):  ${tool%% *} s wall, ${tool##* } s CPU"
echo "postsandock, several files: ${many%% *} s wall, ${many##* } s CPU"
echo "postsandock, one per file:  ${single%% *} s wall, ${single##* } s CPU"
echo "report identical either way: $same"
awk -v t="${tool%% *}" -v s="${tool_src%% *}" -v m="${many%% *}" -v o="${single%% *}" 'BEGIN {
    printf "throughput against yara -r (sources):  %.2fx several files, %.2fx one per file\n", s / m, s / o
    printf "throughput against yara -C -r:         %.2fx several files, %.2fx one per file\n", t / m, t / o
}'
python3 "$gen" compare --yarapsp "$bin/yarapsp" --rules "$work/rules" --results "$work/results"
