#!/usr/bin/env bash
# The page alone: a report of SAMPLES samples as large as the real plug-in's over generated analyses
# (gen_page_folder.py), opened in headless Chromium (page_ready.py).
#
# Usage: bench/report/page_bench.sh [BIN_DIR] [SAMPLES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
samples=${2:-1000}
work=$(mktemp -d "${TMPDIR:-/tmp}/report-page-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cp "$bin/sandock-report" "$work/bin/"
python3 "$here/gen_page_folder.py" "$work/results" "$work/bin" "$bin/velmorpsp" "$samples"
/usr/bin/time -f "sandock-report: %e s wall, %U+%S s CPU, peak %M KB" "$work/bin/sandock-report" "$work/results" -o "$work/out" >/dev/null
du -h "$work/out/report.html" | awk '{print "report.html: " $1}'
python3 "$here/page_ready.py" "$work/out/report.html" 3
