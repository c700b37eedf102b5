#!/usr/bin/env bash
# A sample script that runs on while the after-actions run, under Wine's real command interpreter: the
# interpreter reads a batch file on from its old offset, so the two batches must be different files.
# Every line of both must run exactly once.
source "$(dirname "$0")/common.sh"

PASSWORD='Batch-Pw-7'
served="$STATE/served"
mkdir -p "$served"
harness_ftp "$STATE" "$served" sandock "$PASSWORD"
harness_settings "$STATE" "127.0.0.1 $(cat "$STATE/ftp.port")" sandock
harness_start_agent "$STATE"
harness_press_go "$STATE" "$PASSWORD"

printf 'not a program\r\n' >"$served/shady.txt"
# The script's sleep ends while the after-actions sleep: its next lines are read then.
cat >"$served/sandock.pref.part" <<'PREF'
[general]
samplename = shady
[cpp]
define.result = trace.txt
execute.after = echo AFTER1>> trace.txt
execute.after = sleep.exe 8
execute.after = echo AFTER2>> trace.txt
execute.after = echo AFTER3>> trace.txt
[type-txt]
script = sleep.exe 4
script = echo SCRIPT2>> trace.txt
script = echo SCRIPT3>> trace.txt
timeout_sample = 1
[status]
suffix = txt
type = txt
PREF
mv "$served/sandock.pref.part" "$served/sandock.pref"
prefix="$(md5sum <"$served/shady.txt" | cut -c1-32)++00+txt"
harness_wait_for 120 test -s "$served/$prefix++ready.rdy" || fail "no ready marker"
echo "ok: ready marker arrived"
trace=$(tr -d '\r ' <"$served/$prefix++trace.txt" | sort | tr '\n' ' ')
echo "trace: $trace"
check "every line of the script and of the after-actions ran once" \
    test "$trace" = "AFTER1 AFTER2 AFTER3 SCRIPT2 SCRIPT3 "
check "the script kept its own batch file" grep -q "SCRIPT3" "$AGENT_TEMP/sandock-sample.bat"
check "the after-actions are in sandock.bat" grep -q "AFTER3" "$AGENT_TEMP/sandock.bat"
echo "All batch checks passed."
