#!/usr/bin/env bash
# Throughput of the YARA plug-in against the yara command line tool: the same rules (the example set of
# docs/examples/yara/), the same 1 GiB file, by CPU time (user + system), best of three alternating runs
# each, with the file in the page cache.
#
#   bash bench/yara/run_bench.sh [BIN_DIR]      (BIN_DIR: where yarapsp lies; default build/bin)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/bin}
rules=$root/docs/examples/yara
[ -x "$bin/yarapsp" ] || { echo "run_bench.sh: $bin/yarapsp not built" >&2; exit 1; }
command -v yara >/dev/null || { echo "run_bench.sh: the yara command line tool is missing (Debian package yara)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/sandock-yara-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# 1 GiB: pseudo-random bytes with a little text now and then (the rules' strings almost, never quite).
python3 - "$work/big.bin" <<'PY'
import random, sys
rnd = random.Random(7)
chunk = 1 << 20
with open(sys.argv[1], "wb") as f:
    for i in range(1024):
        block = bytearray(rnd.randbytes(chunk))
        block[100:140] = b"Software\\Microsoft\\Windows\\CurrentVersio_"
        block[5000:5012] = b"powershell -"
        f.write(block)
PY
cat "$work/big.bin" >/dev/null
size=$(stat -c %s "$work/big.bin")

seconds() {  # command...: CPU time (user + system) of one run; wall time says little on a shared machine
    local TIMEFORMAT='%U %S' t
    t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
    awk -v t="$t" 'BEGIN { split(t, p, " "); print p[1] + p[2] }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

export HOME=$work/home SANDOCK_YARA_RULES=$rules SANDOCK_YARA_MAX_BYTES=$((2 << 30))
mkdir -p "$HOME"
"$bin/yarapsp" "$work/big.bin" >/dev/null  # compiles and caches the rules once, as in a report run
# Alternating, so that a busy machine weighs on both alike; the best of three each.
t_tool="" t_plugin=""
for _ in 1 2 3; do
    t_tool=$(min "$(seconds yara "$rules"/*.yar "$work/big.bin")" "$t_tool")
    t_plugin=$(min "$(seconds "$bin/yarapsp" "$work/big.bin")" "$t_plugin")
done
awk -v s="$size" -v a="$t_tool" -v b="$t_plugin" 'BEGIN {
    printf "file:            %d bytes\n", s
    printf "yara (CLI):      %.2f s CPU  %.0f MB/s\n", a, s / a / 1e6
    printf "yarapsp:         %.2f s CPU  %.0f MB/s\n", b, s / b / 1e6
    printf "yarapsp / yara:  %.2fx throughput by CPU\n", a / b
}'
