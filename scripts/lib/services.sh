# shellcheck shell=bash
# The services a test or a demo run needs beside the programs: a private Xvfb display and the
# Researcher's FTP server (pyftpdlib, on 127.0.0.1). Used by the agent's Wine tests, the emulated
# Proband of scripts/demo.sh and the whole-system test. Sourced, never run.
#
# Every process started here is appended to the file named by $SANDOCK_RUN_PIDS (when set) and ended by
# sandock_stop_all, by its id. The FTP account always comes from a settings file, so its password never
# stands on a command line.

SANDOCK_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Runs COMMAND... until it succeeds; false once SECONDS have passed.
sandock_wait_for() {  # seconds, command...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

sandock_track() {
    [ -z "${SANDOCK_RUN_PIDS:-}" ] || echo "$1" >>"$SANDOCK_RUN_PIDS"
}

sandock_untrack() {
    [ -z "${SANDOCK_RUN_PIDS:-}" ] || [ ! -f "$SANDOCK_RUN_PIDS" ] || sed -i "/^$1\$/d" "$SANDOCK_RUN_PIDS"
}

# True once display $1 answers for server $2, or once that server has gone.
sandock_display_settled() {
    [ -e "/tmp/.X11-unix/X$1" ] || ! kill -0 "$2" 2>/dev/null
}

# True when display $1 is served by process $2: its socket is there and its lock file names that
# process (a server started at the same moment by someone else must not be taken for ours).
sandock_display_is() {
    [ -e "/tmp/.X11-unix/X$1" ] && kill -0 "$2" 2>/dev/null &&
        [ "$(tr -d ' \n' <"/tmp/.X$1-lock" 2>/dev/null)" = "$2" ]
}

# Starts Xvfb (1024x768, 24 bit) on a free display number; sets and exports DISPLAY and sets
# SANDOCK_XVFB_PID. $1: directory for its log (xvfb.log).
# Numbers from 60 up, away from the low ones desktops and other tools take; a number with a lock file or
# a socket is skipped: a server of ours must never take over someone else's display.
sandock_start_xvfb() {
    local dir=$1 n pid
    for n in $(seq 60 260); do
        [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
        pid=$!
        sandock_track "$pid"
        sandock_wait_for 10 sandock_display_settled "$n" "$pid" || true
        if sandock_display_is "$n" "$pid"; then
            export DISPLAY=:$n
            export SANDOCK_XVFB_PID=$pid
            return 0
        fi
        # Another server took the number first: try the next one.
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        sandock_untrack "$pid"
    done
    echo "Xvfb did not start (see $dir/xvfb.log)" >&2
    return 1
}

# Writes an FTP settings file for sandock_start_ftp, readable only by its owner. The password is read
# from standard input (one line), never taken from a command line. $1: file, $2: user.
sandock_write_ftp_settings() {
    local file=$1 user=$2 password
    IFS= read -r password || [ -n "$password" ] || { echo "no FTP password given" >&2; return 1; }
    (
        umask 077
        printf 'ftp_user = %s\nftp_password = %s\nftp_port = 0\n' "$user" "$password" >"$file"
    ) || return 1
    chmod 600 "$file"
}

# Starts the FTP server for one account; sets SANDOCK_FTP_PORT and SANDOCK_FTP_PID.
# $1: directory for its log (ftpserver.log, ftpserver.out) and port file (ftp.port),
# $2: settings file (ftp_user, ftp_password, ftp_port), $3: the account's login directory,
# $4 (optional): file that lists every completed upload's name, one per line, in order of arrival.
sandock_start_ftp() {
    local dir=$1 settings=$2 root=$3 uploads=${4:-}
    local args=(--settings "$settings" --root "$root" --port-file "$dir/ftp.port" --log "$dir/ftpserver.log")
    [ -z "$uploads" ] || args+=(--upload-log "$uploads")
    rm -f "$dir/ftp.port"
    /usr/bin/python3 "$SANDOCK_LIB_DIR/ftpserver.py" "${args[@]}" >"$dir/ftpserver.out" 2>&1 &
    SANDOCK_FTP_PID=$!
    sandock_track "$SANDOCK_FTP_PID"
    # Up once the port file is there; given up when the server ended or took too long.
    sandock_wait_for 20 sandock_ftp_settled "$dir/ftp.port" "$SANDOCK_FTP_PID" || true
    SANDOCK_FTP_PORT=$(tr -d ' \n' <"$dir/ftp.port" 2>/dev/null)
    [ -n "$SANDOCK_FTP_PORT" ] || { echo "FTP server did not start (see $dir/ftpserver.out)" >&2; return 1; }
}

sandock_ftp_settled() {
    [ -s "$1" ] || ! kill -0 "$2" 2>/dev/null
}

# Ends every recorded process: TERM, up to 5 s of grace, then KILL.
sandock_stop_all() {
    [ -f "${SANDOCK_RUN_PIDS:-}" ] || return 0
    local pid alive
    while read -r pid; do
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
    done <"$SANDOCK_RUN_PIDS"
    for _ in $(seq 1 50); do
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
