#!/usr/bin/env bash
# VM command "stop" of the emulated Proband (the profile's command_stopvm):
#
#   stop.sh PROBAND_DIR
#
# Ends the Proband's Wine session like pulling the plug: every process of this prefix through the
# prefix's own wineserver, and the processes start.sh launched, by their recorded ids. Nothing outside
# this prefix is touched.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
[ $# -ge 1 ] || { echo "usage: stop.sh PROBAND_DIR" >&2; exit 2; }
proband_load "$1" || exit 1
proband_kill_session
proband_log "stop: Wine session ended"
exit 0
