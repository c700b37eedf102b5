#!/usr/bin/env bash
# VM command "start" of the emulated Proband (the profile's command_startvm):
#
#   start.sh PROBAND_DIR [--unarmed]
#
# Launches the agent in the prepared Wine prefix, waits for its main window, then does what the person
# arming a guest does: clicks into the password field, types the FTP password (from the settings file's
# ftp_password) and presses "Prepare Proband for snapshot (GO!)". From then on the agent waits for
# "sandock.pref", as a real guest does when it resumes from its snapshot. With --unarmed the agent is
# started but never armed (a guest whose snapshot was taken before GO), so it never fetches anything.
#
# Returns once the agent is armed (or the attempt failed; the worker then runs into timeout_startvm and
# restarts the Proband). Everything is logged to PROBAND_DIR/proband.log.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

[ $# -ge 1 ] || { echo "usage: start.sh PROBAND_DIR [--unarmed]" >&2; exit 2; }
proband_load "$1" || exit 1
arm=1
[ "${2:-}" = "--unarmed" ] && arm=0

title="Sandock-Proband (sandock-cpp)"
# The agent's password field and its GO button, found as a person finds them: by look and caption.
password_ctl=password
go_ctl="=Prepare Proband for snapshot (GO!)"

proband_log "start: launching the agent"
cd "$PB_PREFIX/drive_c/sandock" || exit 1
setsid wine sandock_cpp.exe </dev/null >>"$PB_DIR/agent-console.log" 2>&1 &
echo $! >>"$PB_DIR/session.pids"

# Screen coordinates of the controls, once the main window shows (after the 5 s start picture).
locate() {
    local out
    out=$(wine findctl.exe "$title" "$@" 2>/dev/null) || return 1
    printf '%s\n' "$out" | tr -d '\r'
}
coords=""
deadline=$((SECONDS + PB_ARM_TIMEOUT))
while [ $SECONDS -lt $deadline ]; do
    coords=$(locate "$password_ctl" "$go_ctl") && [ -n "$coords" ] && break
    coords=""
    sleep 0.5
done
if [ -z "$coords" ]; then
    proband_log "start: the agent's main window did not appear within ${PB_ARM_TIMEOUT} s"
    exit 1
fi
if [ $arm -eq 0 ]; then
    proband_log "start: agent window is up; left unarmed (--unarmed)"
    exit 0
fi

# The virtual desktop is one X window; the agent's controls lie inside it.
desktop=$(xdotool search --onlyvisible --name "^$PB_DESKTOP - Wine desktop\$" 2>/dev/null | head -n 1)
if [ -z "$desktop" ]; then
    proband_log "start: the guest's desktop window was not found on $DISPLAY"
    exit 1
fi
read -r px py _ <<<"$(sed -n 1p <<<"$coords")"
read -r gx gy _ <<<"$(sed -n 2p <<<"$coords")"
password=$(conf_get "$PB_SETTINGS" ftp_password)

for attempt in 1 2 3; do
    xdotool mousemove --window "$desktop" "$px" "$py" click 1
    sleep 0.3
    # Clear whatever an earlier attempt left in the field, then type the password (through a pipe: it
    # never stands on a command line).
    xdotool key --clearmodifiers End $(printf 'BackSpace %.0s' $(seq 1 64))
    printf '%s' "$password" | xdotool type --delay 20 --file -
    sleep 0.3
    # Press GO only when every character arrived in the field.
    typed=$(locate "$password_ctl" | awk '{ print $3 }')
    if [ "$typed" != "${#password}" ]; then
        proband_log "start: the password field holds ${typed:-?} of ${#password} characters (attempt $attempt)"
        continue
    fi
    xdotool mousemove --window "$desktop" "$gx" "$gy" click 1
    # Armed when the main window has closed.
    for _ in $(seq 1 20); do
        sleep 0.5
        if ! locate "$go_ctl" >/dev/null; then
            proband_log "start: agent armed (GO pressed)"
            exit 0
        fi
    done
    proband_log "start: the main window is still open after GO (attempt $attempt)"
done
proband_log "start: could not arm the agent"
exit 1
