# Shared by the Wine tests: a fresh harness in a temporary directory, torn down on exit.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=harness.sh
source "$here/harness.sh"

WIN_BIN=$(cd "${1:?directory of the cross-built Windows programs}" && pwd)
STATE=$(mktemp -d "${TMPDIR:-/tmp}/sandock-wine-XXXXXX")
cleanup() {
    harness_down "$STATE"
    rm -rf "$STATE"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
check() {  # description, command...
    local what=$1
    shift
    "$@" || fail "$what"
    echo "ok: $what"
}

# A real FTP server serving $STATE/served to the user "sandock" with the given password, and the agent's
# settings pointing at it. Sets served (the folder) and port (the server's port).
serve_ftp() {  # password
    served="$STATE/served"
    mkdir -p "$served"
    harness_ftp "$STATE" "$served" sandock "$1"
    port=$(cat "$STATE/ftp.port")
    harness_settings "$STATE" "127.0.0.1 $port" sandock
}

harness_up "$STATE" "$WIN_BIN"
harness_env "$STATE"
AGENT_TEMP=$(cat "$STATE/agent-temp")
