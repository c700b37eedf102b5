#!/usr/bin/env bash
# A large sample under Wine: the agent's MD5 reads it in pieces, so its memory stays far below the
# sample's size, and the result prefix is still the sample's digest.
source "$(dirname "$0")/common.sh"

PASSWORD='Large-Pw-9'
serve_ftp "$PASSWORD"
harness_start_agent "$STATE"
harness_press_go "$STATE" "$PASSWORD"
agent_pid=$(cat "$STATE/pids/agent")

size_mib=128
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$served/big.bin"
cat >"$served/sandock.pref.part" <<'PREF'
[general]
samplename = big
[type-bin]
script = echo not run
timeout_sample = 30
[status]
suffix = bin
type = bin
PREF
mv "$served/sandock.pref.part" "$served/sandock.pref"
prefix="$(md5sum <"$served/big.bin" | cut -c1-32)++00+bin"
harness_wait_for 180 test -s "$served/$prefix++start.rdy" || fail "no start marker named after the sample's digest"
echo "ok: the start marker carries the sample's digest"
# The digest is made before the start marker is sent; the agent still waits the sample time.
[ -r "/proc/$agent_pid/status" ] || fail "the agent ended before its memory was read"
peak_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$agent_pid/status")
echo "agent's peak memory: $((peak_kib / 1024)) MiB for a ${size_mib} MiB sample"
check "the agent's memory stays far below the sample's size" test "$peak_kib" -lt $((size_mib * 1024 / 2))
harness_wait_for 180 test -s "$served/$prefix++ready.rdy" || fail "no ready marker"
check "the sample copy is the sample" cmp -s "$served/big.bin" "$served/$prefix++sample.bin"
echo "All large-sample checks passed."
