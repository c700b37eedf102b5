#!/usr/bin/env bash
# A sample script that runs on while the after-actions run, under Wine's real command interpreter: the
# interpreter reads a batch file on from its old offset, so the two batches must be different files.
# Every line of both must run exactly once. Before GO, a trial run's leftovers lie in the work
# directory: they must be removed at GO instead of replaying that old analysis.
source "$(dirname "$0")/common.sh"

PASSWORD='Batch-Pw-7'
serve_ftp "$PASSWORD"
stale="ffffffffffffffffffffffffffffffff++00+exe"
printf '[general]\r\nsamplename = trial\r\n[type-exe]\r\nscript = %%sample%%\r\ntimeout_sample = 1\r\n[status]\r\nsuffix = exe\r\n' \
    >"$AGENT_TEMP/sandock.pref"
cp "$WIN_BIN/probe_sample.exe" "$AGENT_TEMP/trial.exe"
printf 'Start!\r\n' >"$AGENT_TEMP/$stale++start.rdy"
printf 'old\r\n' >"$AGENT_TEMP/$stale++sample.exe"
harness_start_agent "$STATE"
harness_press_go "$STATE" "$PASSWORD"
polling() { grep -q "get sandock.pref" "$AGENT_TEMP/sandock.log2" 2>/dev/null; }
harness_wait_for 60 polling || fail "the agent did not start waiting for its profile"
for name in sandock.pref trial.exe "$stale++start.rdy" "$stale++sample.exe"; do
    check "GO removed the leftover $name" test ! -e "$AGENT_TEMP/$name"
done
check "the leftover profile was not taken for a new one" test ! -s "$STATE/uploads.txt"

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
check "only this analysis was sent" bash -c "! grep -v '^$prefix++' '$STATE/uploads.txt'"
check "the trial's sample never ran" test ! -e "$AGENT_TEMP/sample-ran.txt"
echo "All batch checks passed."
