#!/usr/bin/env bash
# Takes the documentation's pictures of the second GUI module from the real program under Xvfb:
#   screenshots.sh BUILD-DIR OUTPUT-DIR
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
for case in types check about; do
    dbus-run-session -- /usr/bin/python3 -W ignore::DeprecationWarning "$here/part2_windows.py" "$case" \
        --gui "$build/bin/sandock-gui" --xtool "$build/bin/sandock-gui-xtool" \
        --colours "$build/bin/sandock-gui2-colours" --shots "$out" 2>&1 |
        grep -v -e "Failed to set fd limit" -e "dbus-daemon" -e "SpiRegistry" || true
done
