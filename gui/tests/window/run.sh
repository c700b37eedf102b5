#!/usr/bin/env bash
# Runs window tests of sandock-gui on a private Xvfb display inside a private D-Bus session (which
# starts the accessibility bus on demand). Arguments: sandock-gui, sandock-gui-xtool, then test names
# for unittest (a module "test_xinput", a class or one test "test_config.ConfigWindowTests.test_types"),
# or a script file (*.py) with its own arguments. When the accessibility bus itself does not come up
# (exit status 75), the tests run once more in a fresh session.
set -uo pipefail
gui=$(realpath "$1")
xtool=$(realpath "$2")
shift 2
here=$(cd "$(dirname "$0")" && pwd)
if [[ $1 == *.py ]]; then
    script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    shift
    set -- "$script" "$@"
else
    set -- "$here/guidriver.py" "$@"
fi
export SANDOCK_GUI="$gui" SANDOCK_GUI_XTOOL="$xtool" SANDOCK_CALLER_DIR="$PWD"
cd "$here" || exit 1

run_once() {
    # Xvfb picks a free display number itself and tells it on a pipe.
    local fd display xvfb runtime status
    exec {fd}<> <(:)
    Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb=$!
    # A private runtime directory: the accessibility bus keeps its socket there, so test modules running
    # in parallel never meet on one bus.
    runtime=$(mktemp -d /tmp/sandock-gui-run-XXXXXX)
    chmod 700 "$runtime"
    if ! read -r -t 60 display <&"$fd"; then
        echo "Xvfb did not start within 60 s"
        kill "$xvfb" 2>/dev/null
        rm -rf "$runtime"
        return 1
    fi
    exec {fd}<&-
    DISPLAY=":$display" XDG_RUNTIME_DIR="$runtime" dbus-run-session -- \
        /usr/bin/python3 -W ignore::DeprecationWarning "$@" 2>&1 |
        grep -v -e "Failed to set fd limit" -e "SpiRegistry daemon"
    status=${PIPESTATUS[0]}
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    rm -rf "$runtime"
    return "$status"
}

for attempt in 1 2; do
    run_once "$@"
    status=$?
    [ "$status" -eq 75 ] || break
    echo "accessibility bus did not come up; running the tests again"
done
exit "$status"
