#!/usr/bin/env bash
# Wine harness for the Proband agent: a private Wine prefix on a private Xvfb display, a persistent
# wineserver, the stand-in ftp.exe on the prefix's PATH, an FTP server on 127.0.0.1 serving an exchange
# directory, and the agent started and armed (GO) by keyboard.
#
# Use it sourced (tests) or as a command (demos); every step keeps its state in STATE_DIR:
#   harness.sh up STATE_DIR WIN_BIN_DIR          Xvfb, prefix, wineserver, ftp.exe (from WIN_BIN_DIR)
#   harness.sh ftp STATE_DIR SERVED_DIR USER    FTP server on 127.0.0.1 (password: one line on standard
#                                                input), free port in STATE_DIR/ftp.port, completed
#                                                uploads listed in STATE_DIR/uploads.txt
#   harness.sh settings STATE_DIR SERVER USER    writes the agent's sandock-cpp.ini
#   harness.sh start-agent STATE_DIR [AGENT_EXE] starts sandock_cpp.exe (default: WIN_BIN_DIR's)
#   harness.sh press-go STATE_DIR                waits for the main window, types the password (one line
#                                                on standard input), presses Enter
#   harness.sh wine STATE_DIR PROGRAM [ARGS...]  runs a Windows program in the prefix
#   harness.sh down STATE_DIR                    ends everything started above (by PID, and this
#                                                prefix's wineserver)
# After "up", STATE_DIR/env.sh holds the environment (WINEPREFIX, DISPLAY, HOME, ...) and
# STATE_DIR/agent-temp the agent's work directory as a Linux path. Sourced, the functions take the
# password as an argument instead (harness_ftp STATE SERVED USER PASSWORD, harness_press_go STATE
# PASSWORD); it is handed on through a file or a pipe, never a command line.
# Xvfb and the FTP server come from the project's shell library, shared with the demo's Proband.

# shellcheck source=../../../scripts/lib/services.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib" && pwd)/services.sh"

harness_env() {
    local state=$1
    # shellcheck disable=SC1091
    source "$state/env.sh"
}

harness_wait_for() {  # seconds, command...
    sandock_wait_for "$@"
}

harness_up() {
    local state=$1 winbin=$2
    mkdir -p "$state/home" "$state/pids"
    state=$(cd "$state" && pwd)
    winbin=$(cd "$winbin" && pwd)

    # A display of our own.
    sandock_start_xvfb "$state" || return 1
    echo "$SANDOCK_XVFB_PID" >"$state/pids/xvfb"
    echo "${DISPLAY#:}" >"$state/display"

    cat >"$state/env.sh" <<ENV
export HARNESS_STATE='$state'
export HARNESS_WIN_BIN='$winbin'
export HOME='$state/home'
export DISPLAY=':$(head -n1 "$state/display")'
export WINEPREFIX='$state/prefix'
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml='
export WINEARCH=win64
ENV
    harness_env "$state"
    # Kept alive between the Wine programs of a test: each start is much faster then. It must be
    # started before anything else uses the prefix.
    mkdir -p "$WINEPREFIX"
    wineserver -p
    wine wineboot -i >"$state/wineboot.log" 2>&1
    # A crash dialog would block a batch file forever.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    # Wine has no FTP client: the stand-in goes where the command interpreter finds it.
    cp "$winbin/ftp.exe" "$WINEPREFIX/drive_c/windows/ftp.exe"

    local user
    user=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public -printf '%f\n' | head -n1)
    mkdir -p "$WINEPREFIX/drive_c/users/$user/Temp"
    echo "$WINEPREFIX/drive_c/users/$user/Temp" >"$state/agent-temp"
    echo "$WINEPREFIX/drive_c/users/$user" >"$state/agent-profile"
}

harness_ftp() {  # state, served directory, user, password (standard input when not given)
    local state=$1 served=$2 user=$3
    if [ $# -ge 4 ]; then
        printf '%s\n' "$4" | sandock_write_ftp_settings "$state/ftp.conf" "$user" || return 1
    else
        sandock_write_ftp_settings "$state/ftp.conf" "$user" || return 1
    fi
    rm -f "$state/uploads.txt"
    touch "$state/uploads.txt"
    sandock_start_ftp "$state" "$state/ftp.conf" "$served" "$state/uploads.txt" || return 1
    echo "$SANDOCK_FTP_PID" >"$state/pids/ftp"
}

harness_settings() {
    local state=$1 server=$2 user=$3
    printf '[FTP]\r\nserver = %s\r\nuser = %s\r\n' "$server" "$user" >"$(cat "$state/agent-profile")/sandock-cpp.ini"
}

harness_start_agent() {
    local state=$1
    harness_env "$state"
    local exe=${2:-$HARNESS_WIN_BIN/sandock_cpp.exe}
    wine "$exe" >"$state/agent.log" 2>&1 &
    echo $! >"$state/pids/agent"
}

harness_main_window() {
    xdotool search --name '^Sandock-Proband \(sandock-cpp\)$' 2>/dev/null | head -n1
}

harness_has_main_window() { [ -n "$(harness_main_window)" ]; }

harness_press_go() {  # state, password (standard input when not given)
    local state=$1 password
    if [ $# -ge 2 ]; then password=$2; else IFS= read -r password || true; fi
    harness_env "$state"
    # The start picture stays for 5 s; the main window follows it.
    harness_wait_for 60 harness_has_main_window || { echo "agent window did not appear" >&2; return 1; }
    local window
    window=$(harness_main_window)
    # A window found a moment before it is mapped refuses the focus (BadMatch): ask again.
    harness_wait_for 20 xdotool windowfocus "$window" 2>/dev/null || { echo "agent window took no focus" >&2; return 1; }
    sleep 0.3
    # The password field has the focus; Enter presses the default button, GO.
    [ -z "$password" ] || printf '%s' "$password" | xdotool type --delay 20 --file -
    xdotool key Return
}

harness_down() {
    local state=$1
    [ -f "$state/env.sh" ] && harness_env "$state"
    for name in agent ftp; do
        if [ -f "$state/pids/$name" ]; then
            kill "$(cat "$state/pids/$name")" 2>/dev/null || true
            rm -f "$state/pids/$name"
        fi
    done
    # Ends every process of this prefix, and only those.
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        wineserver -k 2>/dev/null || true
        timeout 20 wineserver -w 2>/dev/null || true  # the prefix may only go once its processes are gone
    fi
    if [ -f "$state/pids/xvfb" ]; then
        kill "$(cat "$state/pids/xvfb")" 2>/dev/null || true
        rm -f "$state/pids/xvfb"
    fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    command=${1:-}
    shift || true
    case "$command" in
        up) harness_up "$@" ;;
        ftp) harness_ftp "$@" ;;
        settings) harness_settings "$@" ;;
        start-agent) harness_start_agent "$@" ;;
        press-go) harness_press_go "$@" ;;
        wine)
            harness_env "$1"
            shift
            wine "$@"
            ;;
        down) harness_down "$@" ;;
        *)
            sed -n '2,22p' "$0" >&2
            exit 2
            ;;
    esac
fi
