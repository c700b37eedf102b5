#!/usr/bin/env bash
# The set-up check under Wine, started by keyboard: it pings the server (Wine's ping) and sends a
# stamped file to the FTP server and fetches it back; the file stays on both sides.
source "$(dirname "$0")/common.sh"

PASSWORD='check-Pw'
served="$STATE/served"
mkdir -p "$served"
harness_ftp "$STATE" "$served" sandock "$PASSWORD"
harness_settings "$STATE" "127.0.0.1 $(cat "$STATE/ftp.port")" sandock
harness_start_agent "$STATE"
harness_wait_for 60 harness_has_main_window || fail "agent window did not appear"
window=$(harness_main_window)
sleep 0.5
xdotool windowfocus "$window"
sleep 0.3
# Password field, then Tab to GO, Tab to "Check Proband's config", Space presses it.
xdotool type --delay 20 "$PASSWORD"
xdotool key Tab Tab space

check_file="$served/sandock-cpp-check.pref"
harness_wait_for 60 test -s "$check_file" || fail "the check sent no file (ping or FTP failed)"
echo "ok: ping answered and the check file reached the server"
local_file="$AGENT_TEMP/sandock-cpp-check.pref"
harness_wait_for 30 test -s "$local_file" || fail "the check file did not come back"
check "the fetched file carries the sent stamp" cmp -s "$check_file" "$local_file"
check "the stamp is a tick count line" grep -qE '^[0-9]+'$'\r''?$' "$local_file"
check "the agent still runs (a check does not arm it)" kill -0 "$(cat "$STATE/pids/agent")"
check "no password left on disk" bash -c "! grep -rqF '$PASSWORD' '$AGENT_TEMP'"
echo "All check checks passed."
