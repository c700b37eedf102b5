# Shared shell functions of the emulated Proband (the VM command scripts, scripts/demo.sh and the
# whole-system test). Sourced, never run.
#
# The Proband is the real agent (sandock_cpp.exe) in a Wine prefix with a virtual desktop on an Xvfb
# display. Its "VM id" is a directory holding proband.conf (written by prepare.sh), the prefix, the
# snapshot of the prefix's prepared state and the session's process ids.

# Value of KEY in a "key = value" file (first occurrence; empty when missing).
conf_get() {
    local file=$1 key=$2
    sed -n "s/^[[:space:]]*${key}[[:space:]]*=[[:space:]]*//p" "$file" | head -n 1 | sed 's/[[:space:]]*$//'
}

# Loads a Proband directory's settings into PB_* variables and the Wine environment.
proband_load() {
    PB_DIR=$(cd "$1" 2>/dev/null && pwd) || { echo "Proband directory not found: $1" >&2; return 1; }
    PB_CONF=$PB_DIR/proband.conf
    [ -f "$PB_CONF" ] || { echo "Not a prepared Proband (no proband.conf): $PB_DIR" >&2; return 1; }
    PB_PREFIX=$(conf_get "$PB_CONF" prefix)
    PB_DISPLAY=$(conf_get "$PB_CONF" display)
    PB_USER_DIR=$(conf_get "$PB_CONF" user_dir)
    PB_WORK_DIR=$(conf_get "$PB_CONF" work_dir)
    PB_SETTINGS=$(conf_get "$PB_CONF" settings)
    PB_ARM_TIMEOUT=$(conf_get "$PB_CONF" arm_timeout)
    PB_ARM_TIMEOUT=${PB_ARM_TIMEOUT:-90}
    # Name of the prefix's virtual desktop; its X window is titled NAME + " - Wine desktop".
    PB_DESKTOP=Sandock-Proband
    export WINEPREFIX=$PB_PREFIX DISPLAY=$PB_DISPLAY WINEDEBUG=-all
    # No Mono or Gecko installers: the guest has no network to fetch them and must never wait on a prompt.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    proband_no_session_bus "$PB_DIR"
}

# Wine asks for a D-Bus session bus; with none set, libdbus would autolaunch a daemon that outlives the
# Wine session. A bus address that leads nowhere keeps the guest self-contained.
proband_no_session_bus() {
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$1/no-session-bus"
}

# One time-stamped line into the Proband's own log (what an operator reads when a cycle misbehaves).
proband_log() {
    printf '%s %s\n' "$(date '+%Y/%m/%d %H:%M:%S')" "$*" >>"$PB_DIR/proband.log"
}

# Ends this prefix's Wine session: every process of the prefix through its wineserver, then the
# recorded launcher processes by their ids (only when they still run a Wine program).
proband_kill_session() {
    wineserver -k >/dev/null 2>&1 || true
    local pid
    if [ -f "$PB_DIR/session.pids" ]; then
        while read -r pid; do
            [ -n "$pid" ] || continue
            if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qi 'wine\|\.exe'; then
                kill -KILL "$pid" 2>/dev/null || true
            fi
        done <"$PB_DIR/session.pids"
        rm -f "$PB_DIR/session.pids"
    fi
    timeout 30 wineserver -w >/dev/null 2>&1 || true
    return 0
}

# --- services of a demo or test run (Xvfb, FTP server) -------------------------------------------------
# sandock_start_xvfb, sandock_start_ftp, sandock_track and sandock_stop_all: the project's shell library.
# shellcheck source=../lib/services.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../lib" && pwd)/services.sh"

# --- the demo profile ----------------------------------------------------------------------------------

# Creates PROFILE from the built-in default and points it at this machine's emulated Proband.
# $1: sandock-profile-tool, $2: profile path, $3: exchange dir, $4: results dir, $5: sample source,
# $6: Proband directory. Paths must not contain blanks (VM command lines are split at blanks).
sandock_make_profile() {
    local tool=$1 profile=$2 exchange=$3 results=$4 samples=$5 proband=$6 k t
    mkdir -p "$(dirname "$profile")"
    rm -f "$profile"
    "$tool" create "$profile" || return 1
    set_key() { "$tool" set "$profile" "$1" "$2" "$3"; }
    set_key general ftp_path "$exchange/"
    set_key general results_directory "$results/"
    set_key general samplesource "$samples"
    set_key general vmid "$proband"
    set_key general rundescription "Sandock demo: harmless samples, the agent under Wine as the Proband"
    # The VM commands, written as for any hypervisor; "%vmid%" names the Proband directory.
    set_key general command_startvm "$SANDOCK_ROOT/scripts/proband/start.sh \"%vmid%\""
    set_key general command_stopvm "$SANDOCK_ROOT/scripts/proband/stop.sh \"%vmid%\""
    set_key general command_revertvm "$SANDOCK_ROOT/scripts/proband/revert.sh \"%vmid%\""
    set_key general timeout_startvm 60
    set_key general timeout_stopvm 30
    set_key general timeout_revertvm 30
    # No VirtualBox here: its kill workaround has nothing to do.
    for k in killall1a killall1b killall1c killall2a killall2b killall2c; do set_key general "$k" 0; done
    # Process Monitor and WinDump are Windows tools that do not run here: their actions and results go,
    # and with them the tcpdump after-script. What stays: a screenshot, the file the demo program drops
    # (bracketed, so it is packed into the zip) and a Researcher after-script listing checksums.
    "$tool" drop "$profile" cpp define.result
    "$tool" drop "$profile" cpp execute.before
    "$tool" drop "$profile" cpp execute.after
    "$tool" drop "$profile" cpr execute.after tcpdump
    "$tool" add "$profile" cpp define.result "[dropped.txt]"
    "$tool" add "$profile" cpp define.result screenshot.png
    "$tool" add "$profile" cpp execute.before "sleep.exe 1"
    "$tool" add "$profile" cpp execute.after "sleep.exe 1"
    "$tool" add "$profile" cpp execute.after "screenshot screenshot.png"
    "$tool" add "$profile" cpr execute.after "md5sum %sample%++* > %sample%++md5sums.txt"
    for t in exe URL; do
        set_key "type-$t" timeout_sample 10
        set_key "type-$t" timeout_sample_plus 2
        set_key "type-$t" timeout_result 120
    done
    unset -f set_key
}
