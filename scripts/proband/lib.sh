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
}

# One time-stamped line into the Proband's own log (what an operator reads when a cycle misbehaves).
proband_log() {
    printf '%s %s\n' "$(date '+%Y/%m/%d %H:%M:%S')" "$*" >>"$PB_DIR/proband.log"
}

# Ends this prefix's Wine session: every process of the prefix through its wineserver, then the
# recorded launcher processes by their ids (only when they still run a Wine program).
proband_kill_session() {
    wineserver -k >/dev/null 2>&1
    local pid
    if [ -f "$PB_DIR/session.pids" ]; then
        while read -r pid; do
            [ -n "$pid" ] || continue
            if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qi 'wine\|\.exe'; then
                kill -KILL "$pid" 2>/dev/null
            fi
        done <"$PB_DIR/session.pids"
        rm -f "$PB_DIR/session.pids"
    fi
    timeout 30 wineserver -w >/dev/null 2>&1
    return 0
}

# --- services of a demo or test run (Xvfb, FTP server) -------------------------------------------------
# Every process started here is recorded in $SANDOCK_RUN_PIDS and ended by sandock_stop_all, by its id.

sandock_track() {
    echo "$1" >>"$SANDOCK_RUN_PIDS"
}

# Starts Xvfb on a free display number; sets DISPLAY. $1: directory for its log.
sandock_start_xvfb() {
    local dir=$1 fifo n
    fifo=$dir/xvfb.displayfd
    rm -f "$fifo"
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo" >"$dir/xvfb.log" 2>&1 &
    sandock_track $!
    n=$(timeout 20 head -n 1 "$fifo")
    rm -f "$fifo"
    [ -n "$n" ] || { echo "Xvfb did not start (see $dir/xvfb.log)" >&2; return 1; }
    export DISPLAY=:$n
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
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
    done <"$SANDOCK_RUN_PIDS"
    for i in $(seq 1 50); do
        alive=0
        while read -r pid; do
            [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && alive=1
        done <"$SANDOCK_RUN_PIDS"
        [ $alive -eq 0 ] && break
        sleep 0.1
    done
    while read -r pid; do
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    done <"$SANDOCK_RUN_PIDS"
    while read -r pid; do
        [ -n "$pid" ] && wait "$pid" 2>/dev/null
    done <"$SANDOCK_RUN_PIDS"
    rm -f "$SANDOCK_RUN_PIDS"
    return 0
}
