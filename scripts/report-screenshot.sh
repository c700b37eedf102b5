#!/usr/bin/env bash
# Pictures of the HTML report with headless Chromium.
#
#   bash scripts/report-screenshot.sh RESULTS_FOLDER OUT.png [WIDTHxHEIGHT] [BIN_DIR]
#
# Writes the report of RESULTS_FOLDER with sandock-report into a temporary folder (the results folder
# itself is left as it is; extracted sample copies go to a private temporary folder and are removed),
# opens it from file:// in headless Chromium with a fresh empty profile, waits until the page's script
# has run and the visible thumbnails are loaded, and saves a picture of the window (default 1280x1000;
# 390x844 is a phone). BIN_DIR holds sandock-report and the plug-ins (default: build/bin). The report
# names the folder as given relative to its parent, so no absolute path of this machine shows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
source=${1%/}
out=$2
size=${3:-1280x1000}
bin=$(cd "${4:-$root/build/bin}" && pwd)
case $size in
    [0-9]*x[0-9]*) ;;
    *) echo "report-screenshot: size must be WIDTHxHEIGHT, not '$size'" >&2; exit 2 ;;
esac
[ -d "$source" ] || { echo "report-screenshot: no results folder $source" >&2; exit 1; }
[ -x "$bin/sandock-report" ] || { echo "report-screenshot: missing $bin/sandock-report (build first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/report-screenshot.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$(dirname "$source")" && "$bin/sandock-report" "$(basename "$source")/" -o "$work/report" >/dev/null)
out_abs=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

python3 - "$root/scripts" "$work/report/report.html" "$out_abs" "${size%x*}" "${size#*x}" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from headless_chromium import Browser

html, out, width, height = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
with Browser() as b:
    page = b.open("file://" + html, width=width, height=height)
    page.wait("document.readyState === 'complete' && document.documentElement.hasAttribute('data-ready')")
    # The thumbnails in the window, loaded lazily and decoded off the main thread, must be painted before
    # the picture is taken: "complete" alone still leaves an empty box.
    page.eval("""window.__thumbsReady = false;
                 Promise.all(Array.from(document.images)
                     .filter(i => i.getBoundingClientRect().top < innerHeight)
                     .map(i => i.decode().catch(() => null)))
                 .then(() => requestAnimationFrame(() => requestAnimationFrame(() => { window.__thumbsReady = true; })))""")
    page.wait("window.__thumbsReady === true")
    page.screenshot(out, width=width, height=height)
PY
[ -s "$out_abs" ] || { echo "report-screenshot: Chromium wrote no picture" >&2; exit 1; }
echo "$out_abs"
