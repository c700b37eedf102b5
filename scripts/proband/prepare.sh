#!/usr/bin/env bash
# Prepares the emulated Proband: what an operator does once for a real guest before taking the snapshot.
#
#   prepare.sh PROBAND_DIR --agent sandock_cpp.exe --ftp-client ftp.exe --findctl findctl.exe \
#              --server "127.0.0.1 PORT" --user USER --settings SETTINGS_FILE --display :N
#
# Creates a fresh Wine prefix in PROBAND_DIR/prefix with a virtual desktop, installs the agent, the FTP
# client (into the system folder, where the agent's batch file finds "ftp") and the control locator,
# fills in the agent's settings (server and user; the password is typed at every start, as on a real
# guest, and is read from SETTINGS_FILE's ftp_password), and keeps a copy of the prepared state
# (registry, work directory, agent settings) that revert.sh puts back: the "snapshot".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
dir=$1; shift
agent="" ftp="" findctl="" server="" user="" settings="" display=""
while [ $# -gt 0 ]; do
    case $1 in
        --agent) agent=$2 ;;
        --ftp-client) ftp=$2 ;;
        --findctl) findctl=$2 ;;
        --server) server=$2 ;;
        --user) user=$2 ;;
        --settings) settings=$2 ;;
        --display) display=$2 ;;
        *) usage ;;
    esac
    shift 2
done
for v in agent ftp findctl server user settings display; do
    [ -n "${!v}" ] || { echo "prepare.sh: --${v/ftp/ftp-client} is missing" >&2; exit 2; }
done
for f in "$agent" "$ftp" "$findctl" "$settings"; do
    [ -f "$f" ] || { echo "prepare.sh: not found: $f" >&2; exit 1; }
done

mkdir -p "$dir"
dir=$(cd "$dir" && pwd -P)
prefix=$dir/prefix
export WINEPREFIX=$prefix DISPLAY=$display WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
proband_no_session_bus "$dir"

# A fresh prefix every time: the snapshot must not carry anything of earlier runs.
if [ -d "$prefix" ]; then
    wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
    rm -rf "$prefix"
fi
rm -rf "$dir/snapshot" "$dir/session.pids"
wineboot -i >"$dir/wineboot.log" 2>&1
timeout 120 wineserver -w

# One virtual desktop for every program of the prefix: the guest's screen, captured by screenshot.exe.
# No crash dialog: it would wait for a click forever and block the agent's batch files.
cat >"$dir/desktop.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="Sandock-Proband"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"Sandock-Proband"="1024x768"
REG
wine regedit /S "$(winepath -w "$dir/desktop.reg" 2>/dev/null)" >/dev/null 2>&1

# Where the agent keeps its settings (the profile folder) and does its work (the temp folder).
paths=$(wine cmd /c 'echo %USERPROFILE%^|%TEMP%' 2>/dev/null | tr -d '\r')
user_dir=$(winepath -u "${paths%%|*}" 2>/dev/null)
work_dir=$(winepath -u "${paths##*|}" 2>/dev/null)
user_dir=$(readlink -f "$user_dir")
work_dir=$(readlink -f "$work_dir")
[ -d "$user_dir" ] && [ -d "$work_dir" ] || { echo "prepare.sh: cannot find the guest's folders" >&2; exit 1; }

mkdir -p "$prefix/drive_c/sandock"
cp "$agent" "$prefix/drive_c/sandock/sandock_cpp.exe"
cp "$findctl" "$prefix/drive_c/sandock/findctl.exe"
cp "$ftp" "$prefix/drive_c/windows/system32/ftp.exe"
printf '[FTP]\r\nserver = %s\r\nuser = %s\r\n' "$server" "$user" >"$user_dir/sandock-cpp.ini"

timeout 120 wineserver -w
mkdir -p "$dir/snapshot"
cp -p "$prefix"/*.reg "$dir/snapshot/"
cp -a "$work_dir" "$dir/snapshot/work"
cp -p "$user_dir/sandock-cpp.ini" "$dir/snapshot/sandock-cpp.ini"

cat >"$dir/proband.conf" <<CONF
# Emulated Proband (agent under Wine), written by prepare.sh.
prefix = $prefix
display = $display
user_dir = $user_dir
work_dir = $work_dir
settings = $(cd "$(dirname "$settings")" && pwd)/$(basename "$settings")
arm_timeout = 90
CONF
: >"$dir/proband.log"
echo "Proband prepared in $dir"
