#!/usr/bin/env bash
# One analysis under Wine: the real agent is armed with GO by keyboard, waits for its profile on a real
# FTP server, fetches profile, tool and sample through the stand-in ftp.exe, runs the before-actions,
# the sample and the after-actions, and sends markers and results in their order.
source "$(dirname "$0")/common.sh"

PASSWORD='Pw-4-test.only'
serve_ftp "$PASSWORD"
harness_start_agent "$STATE"
harness_press_go "$STATE" "$PASSWORD"

# Armed: the agent asks for its profile until it is there (this is where the snapshot is taken).
polling() { grep -q "get sandock.pref" "$AGENT_TEMP/sandock.log2" 2>/dev/null; }
harness_wait_for 60 polling || fail "the agent did not start waiting for its profile"
echo "ok: armed agent polls for sandock.pref"
ini="$(cat "$STATE/agent-profile")/sandock-cpp.ini"
check "settings keep server and user" grep -q "server = 127.0.0.1 $port" "$ini"
check "settings hold no password" bash -c "! grep -q '$PASSWORD' '$ini'"

echo "helper" >"$served/helper.txt"
cp "$WIN_BIN/probe_sample.exe" "$served/shady.exe"
cat >"$served/sandock.pref.part" <<'PREF'
[general]
samplename = shady
[cpp]
define.tool = helper.txt
define.result = [sample-ran.txt]
define.result = screenshot.png
Define.Result = missing.txt
execute.before = sleep.exe 1
execute.before = echo before{equ}{dir}> before.txt
execute.after = screenshot screenshot.png
[type-exe]
active = 1
script = %sample%
timeout_sample = 4
timeout_sample_plus = 1
[type-pdf]
active = 1
script = x
[status]
suffix = exe
type = exe
PREF
mv "$served/sandock.pref.part" "$served/sandock.pref"

prefix="$(md5sum <"$served/shady.exe" | cut -c1-32)++00+exe"
ready="$served/$prefix++ready.rdy"
harness_wait_for 120 test -s "$ready" || {
    cat "$STATE/agent.log" >&2 || true
    fail "no ready marker"
}
echo "ok: ready marker arrived"

expected="$prefix++start.rdy
$prefix++sample-ran.txt
$prefix++screenshot.png
$prefix++sample.exe
$prefix++sandock.log2
$prefix++ready.rdy"
check "uploads in their order" test "$(cat "$STATE/uploads.txt")" = "$expected"
check "start marker text" test "$(cat "$served/$prefix++start.rdy")" = $'Start!\r'
check "ready marker text" test "$(cat "$ready")" = $'Ready!\r'
check "sample copy is the sample" cmp -s "$served/shady.exe" "$served/$prefix++sample.exe"
check "the sample ran" grep -q "The sample ran." "$served/$prefix++sample-ran.txt"
check "screenshot is a PNG" test "$(head -c 4 "$served/$prefix++screenshot.png" | od -An -c | tr -d ' ')" = '211PNG'
check "before-actions ran in the work directory with tokens replaced" \
    grep -qi '^before=C:\\users\\.*\\Temp' "$AGENT_TEMP/before.txt"

log="$served/$prefix++sandock.log2"
check "sent log starts with the profile's arrival at 0" \
    test "$(head -c 88 "$log")" = "<---- 0000000 ---------------------------------------------------"$'\r\n'"Received sandock.pref"
for message in "Reading sandock.pref ..." "Fetching files ..." "Executing actions 'before'" "Executing sample" \
    "Executing actions 'after'" "get shady.exe" "put $prefix++start.rdy"; do
    check "sent log has '$message'" grep -qF "$message" "$log"
done
check "sent log has no transcript of the final send" bash -c "! grep -qF 'put $prefix++ready.rdy' '$log'"
check "no password in any log" bash -c "! grep -rqF '$PASSWORD' '$served' '$AGENT_TEMP'/sandock.log2 '$AGENT_TEMP'/*.out*"
check "the FTP script with the password is gone" test ! -e "$AGENT_TEMP/sandock-cpp.ftp"

agent_pid=$(cat "$STATE/pids/agent")
agent_ended() { ! kill -0 "$agent_pid" 2>/dev/null; }
check "the agent ended after its run" harness_wait_for 30 agent_ended

# Second analysis, as after a revert of the VM: a script-mode type whose batch outlives the sample time
# (the agent must not wait for it) and that receives the sample's name and first line.
rm -f "$served"/* "$AGENT_TEMP"/sandock.pref "$AGENT_TEMP"/shady.* "$AGENT_TEMP"/*++*
: >"$STATE/uploads.txt"
harness_start_agent "$STATE"
harness_press_go "$STATE" "$PASSWORD"
printf 'http://bad.example/landing\r\nsecond line\r\n' >"$served/shady.txt"
cat >"$served/sandock.pref.part" <<'PREF'
[general]
samplename = shady
[cpp]
define.result = script-saw.txt
[type-txt]
script = echo %SAMPLE%> script-saw.txt
script = echo {%sample%}>> script-saw.txt
script = sleep.exe 60
timeout_sample = 3
timeout_sample_plus = 30
[status]
suffix = txt
type = txt
PREF
started=$SECONDS
mv "$served/sandock.pref.part" "$served/sandock.pref"
prefix="$(md5sum <"$served/shady.txt" | cut -c1-32)++00+txt"
harness_wait_for 90 test -s "$served/$prefix++ready.rdy" || fail "no ready marker from the script-mode run"
took=$((SECONDS - started))
echo "ok: script-mode run finished in ${took} s"
check "the agent did not wait for the script's batch nor add time" test "$took" -lt 30
check "script lines got the sample's name and its first line" \
    test "$(tr -d '\r' <"$served/$prefix++script-saw.txt")" = $'shady.txt\nhttp://bad.example/landing'
check "script-mode uploads in their order" test "$(cat "$STATE/uploads.txt")" = "$prefix++start.rdy
$prefix++script-saw.txt
$prefix++sample.txt
$prefix++sandock.log2
$prefix++ready.rdy"
echo "All run checks passed."
