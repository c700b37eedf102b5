#!/usr/bin/env bash
# Runs one window test case in a private D-Bus session with a private runtime directory (the
# accessibility bus keeps its socket there, so parallel cases never meet). When the accessibility bus
# itself does not come up (exit status 75), the case is run once more in a fresh session.
#   run_config_case.sh CASE config_windows.py-arguments...
set -u
here=$(cd "$(dirname "$0")" && pwd)
status=0
for attempt in 1 2; do
    runtime=$(mktemp -d /tmp/sandock-gui-config-XXXXXX)
    chmod 700 "$runtime"
    XDG_RUNTIME_DIR=$runtime dbus-run-session -- /usr/bin/python3 -W ignore::DeprecationWarning \
        "$here/config_windows.py" "$@" 2>&1 | grep -v -e "Failed to set fd limit" -e "SpiRegistry daemon"
    status=${PIPESTATUS[0]}
    rm -rf "$runtime"
    [ "$status" -eq 75 ] || break
    echo "accessibility bus did not come up; running the case again"
done
exit "$status"
