#!/usr/bin/env bash
# Takes the documentation's pictures of the configuration window from the real program under Xvfb:
#   screenshots.sh BUILD-DIR OUTPUT-DIR
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
for case in types check about; do
    bash "$here/run_config_case.sh" "$case" \
        --gui "$build/bin/sandock-gui" --xtool "$build/bin/sandock-gui-xtool" \
        --colours "$build/bin/sandock-gui-colours" --shots "$out"
done
