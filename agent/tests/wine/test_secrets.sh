#!/usr/bin/env bash
# The FTP password and the set-up check under Wine: a wrong password, a closed port and a server that
# never answers (quit while the check's transfer runs). Afterwards no file under the prefix's user
# folders may hold the password, and the client of the interrupted transfer must not run on.
source "$(dirname "$0")/common.sh"

served="$STATE/served"
mkdir -p "$served"
harness_ftp "$STATE" "$served" sandock 'Right-Pw-0'
port=$(cat "$STATE/ftp.port")
users="$WINEPREFIX/drive_c/users"

# A server that accepts and never answers; it notes each connection.
stall_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 - "$stall_port" "$STATE/stall.log" <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(5)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    with open(sys.argv[2], "a") as f:
        f.write("connected\n")
PY
stall_pid=$!
trap 'kill "$stall_pid" 2>/dev/null || true; cleanup' EXIT
# A port that nothing listens on.
closed_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

status() { timeout 20 wine "$WIN_BIN/status_text.exe" SandockProbandMain 1 "$@" 2>/dev/null; }
status_final() { case "$(status)" in Error!* | OK | Warning!*) return 0 ;; esac; return 1; }
no_file_holds() { ! grep -rqF "$1" "$users"; }
# The FTP client of this prefix, if one still runs.
prefix_runs_ftp() {
    local p
    for p in /proc/[0-9]*; do
        tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
        if tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qi 'ftp\.exe'; then
            echo "still running: $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)" >&2
            return 0
        fi
    done
    return 1
}

# Starts the agent for SERVER, types PASSWORD and presses "Check Proband's config" by keyboard.
start_check() {
    harness_settings "$STATE" "$1" sandock
    harness_start_agent "$STATE"
    harness_wait_for 60 harness_has_main_window || fail "agent window did not appear"
    window=$(harness_main_window)
    harness_wait_for 20 xdotool windowfocus "$window" 2>/dev/null || fail "agent window took no focus"
    sleep 0.3
    xdotool type --delay 20 "$2"
    xdotool key Tab Tab space  # from the password field: GO, then the check button
}

# Close box, then Yes in the quit question (Yes is its default button).
quit_agent() {
    local agent_pid
    agent_pid=$(cat "$STATE/pids/agent")
    ended() { ! kill -0 "$agent_pid" 2>/dev/null; }
    for _ in $(seq 10); do
        xdotool windowfocus "$window" 2>/dev/null || true
        sleep 0.3
        xdotool key alt+F4
        sleep 1
        xdotool key Return
        harness_wait_for 5 ended && return 0
    done
    return 1
}

# 1. Wrong password: the server refuses the login.
start_check "127.0.0.1 $port" 'Wrong-Pw-1'
harness_wait_for 90 status_final || fail "the check did not end (status '$(status)')"
expected="Error! Couldn't transfer to/from ftp-server 127.0.0.1 $port."
check "wrong password: the check reports the transfer error" test "$(status)" = "$expected"
check "the tooltip of the status field holds the whole text" test "$(status tip)" = "$expected"
check "wrong password: no file holds it" no_file_holds 'Wrong-Pw-1'
check "quit after the check" quit_agent
check "wrong password: no file holds it after the quit" no_file_holds 'Wrong-Pw-1'

# 2. Closed port: the client takes the password for a command and echoes it into its transcript.
start_check "127.0.0.1 $closed_port" 'Closed-Pw-2'
harness_wait_for 90 status_final || fail "the check did not end (status '$(status)')"
check "closed port: the check reports the transfer error" \
    test "$(status)" = "Error! Couldn't transfer to/from ftp-server 127.0.0.1 $closed_port."
check "closed port: the transcript was read" grep -q "Not connected" "$(cat "$STATE/agent-temp")/sandock.log2"
check "closed port: no file holds the password" no_file_holds 'Closed-Pw-2'
check "quit after the check" quit_agent

# 3. A server that never answers: quit while the check's transfer waits for it.
rm -f "$STATE/stall.log"
start_check "127.0.0.1 $stall_port" 'Stall-Pw-3'
harness_wait_for 60 test -s "$STATE/stall.log" || fail "the check's transfer did not connect"
check "the FTP script is there while its client runs" test -e "$AGENT_TEMP/sandock-cpp.ftp"
check "quit during the transfer" quit_agent
prefix_ftp_ended() { ! prefix_runs_ftp; }
check "the interrupted client was ended with the agent" harness_wait_for 20 prefix_ftp_ended
# Were the client still alive, the server's end would make it read on and echo the password.
kill "$stall_pid" 2>/dev/null || true
wait "$stall_pid" 2>/dev/null || true
sleep 1
check "quit mid-transfer: the FTP script is gone" test ! -e "$AGENT_TEMP/sandock-cpp.ftp"
check "quit mid-transfer: no file holds the password" no_file_holds 'Stall-Pw-3'
check "no file holds any of the passwords" bash -c "! grep -rqE 'Wrong-Pw-1|Closed-Pw-2|Stall-Pw-3' '$users'"
echo "All secret checks passed."
