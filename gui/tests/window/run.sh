#!/usr/bin/env bash
# Runs the window tests of sandock-gui on a private Xvfb display inside a private D-Bus session (which
# starts the accessibility bus on demand). Arguments: sandock-gui, sandock-gui-xtool, then a test module
# name, or a script file (*.py) with its own arguments.
set -euo pipefail
gui=$(realpath "$1")
xtool=$(realpath "$2")
module=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

# Xvfb picks a free display number itself and tells it on a pipe.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
# A private runtime directory: the accessibility bus keeps its socket there, so test modules running in
# parallel never meet on one bus.
runtime=$(mktemp -d /tmp/sandock-gui-run-XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true; rm -rf "$runtime"' EXIT
read -r -t 20 display <&"$fd" || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$display"

export SANDOCK_GUI="$gui" SANDOCK_GUI_XTOOL="$xtool" SANDOCK_CALLER_DIR="$PWD"
if [[ $module == *.py ]]; then
    set -- "$(cd "$(dirname "$module")" && pwd)/$(basename "$module")" "$@"
else
    set -- -m unittest -v "$module"
fi
cd "$here"
dbus-run-session -- /usr/bin/python3 -W ignore::DeprecationWarning "$@" 2>&1 | grep -v "Failed to set fd limit"
exit "${PIPESTATUS[0]}"
