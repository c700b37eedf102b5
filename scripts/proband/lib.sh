# Shared shell functions of the emulated Proband (the VM command scripts, scripts/demo.sh and the
# end-to-end test). Sourced, never run.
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
# Every process started here is recorded in $SANDOCK_RUN_PIDS and ended by sandock_stop_all, by its id.

sandock_track() {
    echo "$1" >>"$SANDOCK_RUN_PIDS"
}

# Starts Xvfb on a free display number; sets DISPLAY. $1: directory for its log.
# The number is chosen here, away from the low numbers desktops and other tools take, and skipping any
# number with a lock file or a socket: a server of our own must never take over someone else's socket.
sandock_start_xvfb() {
    local dir=$1 n pid i
    for n in $(seq 170 260); do
        [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
        pid=$!
        sandock_track $pid
        for i in $(seq 1 100); do
            [ -e "/tmp/.X11-unix/X$n" ] && break
            kill -0 $pid 2>/dev/null || break
            sleep 0.1
        done
        if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 $pid 2>/dev/null; then
            export DISPLAY=:$n
            return 0
        fi
        # Another server took the number first: try the next one.
        kill $pid 2>/dev/null || true
        wait $pid 2>/dev/null || true
        sed -i "/^$pid\$/d" "$SANDOCK_RUN_PIDS"
    done
    echo "Xvfb did not start (see $dir/xvfb.log)" >&2
    return 1
}

# Starts the FTP server for the exchange directory; sets SANDOCK_FTP_PORT.
# $1: directory for its log and port file, $2: settings file (ftp_user, ftp_password), $3: exchange dir.
sandock_start_ftp() {
    local dir=$1 settings=$2 exchange=$3 i
    rm -f "$dir/ftp.port"
    /usr/bin/python3 "$SANDOCK_ROOT/scripts/proband/ftpserver.py" --settings "$settings" --root "$exchange" \
        --port-file "$dir/ftp.port" --log "$dir/ftpserver.log" >"$dir/ftpserver.out" 2>&1 &
    sandock_track $!
    for i in $(seq 1 100); do
        [ -s "$dir/ftp.port" ] && break
        sleep 0.1
    done
    SANDOCK_FTP_PORT=$(cat "$dir/ftp.port" 2>/dev/null)
    [ -n "$SANDOCK_FTP_PORT" ] || { echo "FTP server did not start (see $dir/ftpserver.out)" >&2; return 1; }
}

# Ends every recorded process: TERM, up to 5 s of grace, then KILL.
sandock_stop_all() {
    [ -f "${SANDOCK_RUN_PIDS:-}" ] || return 0
    local pid i alive
    while read -r pid; do
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
    done <"$SANDOCK_RUN_PIDS"
    for i in $(seq 1 50); do
        alive=0
        while read -r pid; do
            if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then alive=1; fi
        done <"$SANDOCK_RUN_PIDS"
        [ $alive -eq 0 ] && break
        sleep 0.1
    done
    while read -r pid; do
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    done <"$SANDOCK_RUN_PIDS"
    while read -r pid; do
        [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
    done <"$SANDOCK_RUN_PIDS"
    rm -f "$SANDOCK_RUN_PIDS"
    return 0
}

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
