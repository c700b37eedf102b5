#!/usr/bin/env bash
# VM command "revert" of the emulated Proband (the profile's command_revertvm):
#
#   revert.sh PROBAND_DIR
#
# Puts the prefix back into its prepared state: the registry (a sample's Run key, say), the agent's work
# directory (the user's temp folder) and the agent's settings file, from the copy prepare.sh kept. A
# session that still runs is ended first, as a hypervisor powers a machine off before restoring it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
[ $# -ge 1 ] || { echo "usage: revert.sh PROBAND_DIR" >&2; exit 2; }
proband_load "$1" || exit 1
snap=$PB_DIR/snapshot
[ -d "$snap/work" ] || { proband_log "revert: no snapshot in $snap"; exit 1; }
# Only ever replace a folder inside this Proband's own prefix.
case $PB_WORK_DIR/ in
    "$PB_PREFIX"/?*/) ;;
    *) proband_log "revert: work directory $PB_WORK_DIR is not inside $PB_PREFIX"; exit 1 ;;
esac

proband_kill_session
cp -p "$snap"/*.reg "$PB_PREFIX/"
# The work directory is replaced as a whole; a sample may have left anything in it.
rm -rf "$PB_WORK_DIR"
cp -a "$snap/work" "$PB_WORK_DIR"
cp -p "$snap/sandock-cpp.ini" "$PB_USER_DIR/sandock-cpp.ini"
proband_log "revert: prefix restored to its prepared state"
exit 0
