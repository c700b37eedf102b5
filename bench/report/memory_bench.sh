#!/usr/bin/env bash
# The report's memory against one guest file: a results folder of one sample whose Process Monitor
# export holds DISTINCT different written files (the real risk plug-in prints one line for each), and
# a second, ordinary sample. Prints the export's size, the plug-in's line count, sandock-report's own
# peak memory and time (the lines fed to it by a plug-in that prints the risk plug-in's saved output),
# and the sizes of the report files.
#
# Usage: bench/report/memory_bench.sh [BIN_DIR] [DISTINCT]
#   BIN_DIR   the build's bin folder with sandock-report and velmorpsp.psp (default: build/bin)
#   DISTINCT  distinct written files in the export (default: 2000000, an export of about 250 MB)
# Everything generated lives in a temporary folder that is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
distinct=${2:-2000000}

for prog in sandock-report velmorpsp.psp; do
    [ -x "$bin/$prog" ] || { echo "missing $bin/$prog (build first)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package: time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/report-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
results="$work/results"
mkdir -p "$results" "$work/out"
big=0123456789abcdef0123456789abcdef++00+exe
small=fedcba9876543210fedcba9876543210++00+exe
for p in "$big" "$small"; do printf 'Sample started\r\n' > "$results/$p++sandock.log2"; done
awk -v n="$distinct" 'BEGIN {
    printf "\"Time of Day\",\"Process Name\",\"PID\",\"Operation\",\"Path\",\"Result\",\"Detail\"\r\n";
    for (i = 0; i < n; i++)
        printf "\"10:00:01\",\"s.exe\",\"1\",\"WriteFile\",\"C:\\\\Users\\\\x\\\\AppData\\\\drop%08d.dat\",\"SUCCESS\",\"Offset: 0\"\r\n", i
}' > "$results/$big++procmon.csv"
printf '"10:00:01","s.exe","1","WriteFile","C:\\WINDOWS\\system32\\x.dll","SUCCESS",""\r\n' \
    > "$results/$small++procmon.csv"
size=$(du -m "$results/$big++procmon.csv" | cut -f1)
/usr/bin/time -f "%e %U %S %M" -o "$work/time" "$bin/velmorpsp" "$results/$big++procmon.csv" > "$work/lines.txt"
read -r _ _ _ vrss < "$work/time"
lines=$(wc -l < "$work/lines.txt")

# The report's own memory: a copy of it beside a plug-in that prints the risk plug-in's saved lines, so
# that the largest process measured is the report itself, not the risk plug-in's finding tables.
mkdir "$work/bin"
cp "$bin/sandock-report" "$work/bin/"
printf '#!/bin/sh\ncase "$1" in *%s++procmon.csv) exec cat "%s";; esac\n' "$big" "$work/lines.txt" \
    > "$work/bin/savedpsp.bat"
chmod +x "$work/bin/savedpsp.bat"
/usr/bin/time -f "%e %U %S %M" -o "$work/time" "$work/bin/sandock-report" "$results" -o "$work/out" > /dev/null
read -r wall user sys rss < "$work/time"
json=$(du -k "$work/out/report.json" | cut -f1)
html=$(du -k "$work/out/report.html" | cut -f1)
echo "Export: $size MB, $lines plug-in lines (velmorpsp's own peak memory: $((vrss / 1024)) MB)"
echo "Load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" -v j="$json" -v h="$html" 'BEGIN {
    printf "sandock-report: %.1f s wall, %.1f s CPU, peak memory %.0f MB (goal < 256 MB)\n", w, u + s, m / 1024;
    printf "report.json %d KB, report.html %d KB\n", j, h;
}'
