#!/usr/bin/env bash
# Takes the documentation's pictures of the configuration window from the real program under Xvfb:
#   config_screenshots.sh BUILD-DIR OUTPUT-DIR
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
SANDOCK_SHOTS_DIR="$out" bash "$here/run.sh" "$build/bin/sandock-gui" "$build/bin/sandock-gui-xtool" \
    test_config.ConfigWindowTests.test_types test_config.ConfigWindowTests.test_check \
    test_config.ConfigWindowTests.test_about
