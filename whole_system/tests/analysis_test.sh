#!/usr/bin/env bash
# Whole-system test: the road of one sample with real parts. The real worker (sandock-cpr) analyses the
# demo samples with the real agent (sandock_cpp.exe under Wine, armed through its window with xdotool),
# which reaches a real FTP server on 127.0.0.1 through the stand-in ftp.exe; postsandock reads the
# results. Then a second run skips what is done, and a Proband that is never armed is restarted until a
# stop request (quit = 2) ends the run.
#
#   analysis_test.sh SOURCE_DIR BIN_DIR WIN_BIN_DIR SAMPLES_DIR FINDCTL_EXE
#
# Runs in a network namespace of its own when the system allows one (the worker's instance port and the
# online check then see only this test's loopback). Every process it starts is ended by its id; the
# temporary directory is removed unless the test fails (it is then named in the output).
set -uo pipefail

if [ $# -ne 5 ]; then
    echo "usage: analysis_test.sh SOURCE_DIR BIN_DIR WIN_BIN_DIR SAMPLES_DIR FINDCTL_EXE" >&2
    exit 2
fi
if [ "${SANDOCK_WHOLE_SYSTEM_INSIDE:-}" = "" ]; then
    if unshare --user --map-root-user --net true 2>/dev/null; then
        SANDOCK_WHOLE_SYSTEM_INSIDE=netns exec unshare --user --map-root-user --net bash "$0" "$@"
    fi
    SANDOCK_WHOLE_SYSTEM_INSIDE=host exec bash "$0" "$@"
fi

src=$1 bin=$2 winbin=$3 samples_src=$4 findctl=$5
export SANDOCK_ROOT=$src
# shellcheck source=../../scripts/proband/lib.sh
. "$src/scripts/proband/lib.sh"

if [ "$SANDOCK_WHOLE_SYSTEM_INSIDE" = netns ]; then
    ip link set lo up
else
    # Shared network: a free instance port of our own, and an online check that fails at once.
    export SANDOCK_INSTANCE_PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    export SANDOCK_PROBE_HOST=127.0.0.1:9
fi

failures=0
checks=0
ok() {
    checks=$((checks + 1))
    printf 'ok   %s\n' "$1"
}
bad() {
    checks=$((checks + 1))
    failures=$((failures + 1))
    printf 'FAIL %s\n' "$1"
}
check() { # check "description" command...
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

work=$(mktemp -d /tmp/sandock-whole-system.XXXXXX)
SANDOCK_RUN_PIDS=$work/pids
: >"$SANDOCK_RUN_PIDS"
cleanup() {
    [ -f "$work/proband/proband.conf" ] && bash "$src/scripts/proband/stop.sh" "$work/proband" >/dev/null 2>&1
    sandock_stop_all
    if [ $failures -eq 0 ] && [ "${1:-}" = done ]; then
        rm -rf "$work"
    else
        echo "(test files kept in $work)"
    fi
}
trap 'cleanup; exit 1' INT TERM

home=$work/home
exchange=$work/exchange
results=$work/results
samples=$work/samples
proband=$work/proband
settings=$work/whole-system.conf
mkdir -p "$home/.sandock" "$exchange" "$results" "$samples"
cp "$samples_src"/demo-program.exe "$samples_src"/landing.url "$samples_src"/mystery.bin "$samples/"
printf 'ftp_user = sandock\nftp_password = %s\nftp_port = 0\n' \
    "$(head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 12)" >"$settings"
chmod 600 "$settings"
export HOME=$home
tool=$bin/sandock-profile-tool

# Runs the worker on a profile and waits for it (bounded), like the GUI's START.
run_worker() { # profile-name limit-seconds
    "$bin/sandock-cpr" "$1" force </dev/null >/dev/null 2>&1 &
    local pid=$! i
    sandock_track $pid
    for ((i = 0; i < $2 * 2; i++)); do
        kill -0 $pid 2>/dev/null || break
        sleep 0.5
    done
    if kill -0 $pid 2>/dev/null; then
        echo "worker still running after $2 s: killing it" >&2
        kill -KILL $pid
    fi
    wait $pid 2>/dev/null
}

# Run-log messages without their time stamps.
messages() { sed 's/^[0-9/]* - [0-9:]* | //' "$1"; }
# True when the lines of file $2 occur in file $1 in this order (other lines may lie between them).
in_order() {
    awk 'BEGIN { i = 0; n = 0 } NR == FNR { want[n++] = $0; next } i < n && $0 == want[i] { i++ } END { exit !(i == n) }' "$2" <(messages "$1")
}

echo "== services and Proband"
sandock_start_xvfb "$work" || { bad "Xvfb starts"; cleanup; exit 1; }
sandock_start_ftp "$work" "$settings" "$exchange" || { bad "FTP server starts"; cleanup; exit 1; }
if ! bash "$src/scripts/proband/prepare.sh" "$proband" --agent "$winbin/sandock_cpp.exe" \
    --ftp-client "$winbin/ftp.exe" --findctl "$findctl" --server "127.0.0.1 $SANDOCK_FTP_PORT" \
    --user sandock --settings "$settings" --display "$DISPLAY" >"$work/prepare.log" 2>&1; then
    cat "$work/prepare.log"
    bad "Proband prepared"
    cleanup
    exit 1
fi
profile=$home/.sandock/whole-system.pref
sandock_make_profile "$tool" "$profile" "$exchange" "$results" "$samples/" "$proband"

md5_exe=$(md5sum <"$samples/demo-program.exe" | cut -c1-32)
md5_url=$(md5sum <"$samples/landing.url" | cut -c1-32)
md5_bin=$(md5sum <"$samples/mystery.bin" | cut -c1-32)
P=$md5_exe++00+exe
PU=$md5_url++00+URL

# Watches the hand-over while the run goes on: when the start marker reaches ready/ and when the first
# result file of the sample reaches the exchange directory.
(
    while :; do
        [ -s "$results/ready/$P++start.rdy" ] && [ ! -f "$work/seen.start" ] && date +%s.%N >"$work/seen.start"
        [ -e "$exchange/$P++screenshot.png" ] && [ ! -f "$work/seen.result" ] && date +%s.%N >"$work/seen.result"
        sleep 0.1
    done
) &
sandock_track $!

echo "== first run: three samples"
run_worker whole-system.pref 400
log=$profile.log

cat >"$work/expect.exe" <<EOF
sandock-cpr 2.1 (Build 77) started
Analysis started
Checking samplesource
Analyzing 3 samples
*****************************************************************************
Analysing:   $samples/demo-program.exe
MD5:         $md5_exe
Sample-Type: exe
Suffix:      .exe
=============================================================================
    Executing actions (BEFORE Proband)
    Starting VM
    Waiting for Proband to execute sample
    Waiting for Proband to transfer results
    Stopping VM
    Executing actions (AFTER Proband BEFORE Zipping)
    Reverting VM
    Zipping
Analysis stopped
sandock-cpr quitted
---------------------------------------------------------
EOF
# The demo profile has no before-script: that line must not be there.
sed -i '/BEFORE Proband/d' "$work/expect.exe"
check "run log: the exe analysis in order, from start to the closing lines" in_order "$log" "$work/expect.exe"
check "run log: the .url file analysed as URL" grep -q "Sample-Type: URL" "$log"
check "run log: the file of no known type is unsupported" grep -q "$md5_bin: Unsupported filetype (data)" "$log"
check "run log: no emergency break, no restart" bash -c "! grep -q 'Emergency break\|Re-Stopping VM\|Force needed' '$log'"

folder=$(dirname "$(find "$results" -name _analysis_.txt | head -n 1)")
check "result folder with _analysis_.txt" test -f "$folder/_analysis_.txt"
check "_analysis_.txt names the profile" grep -qx "configuration = whole-system.pref" "$folder/_analysis_.txt"

check "ready/: start marker \"Start!\"" grep -q '^Start!' "$results/ready/$P++start.rdy"
check "ready/: ready marker \"Ready!\"" grep -q '^Ready!' "$results/ready/$P++ready.rdy"
check "ready/: markers of the URL analysis" test -s "$results/ready/$PU++ready.rdy"
if [ -f "$work/seen.start" ] && [ -f "$work/seen.result" ]; then
    check "start marker reached ready/ before the first result arrived" \
        awk -v a="$(cat "$work/seen.start")" -v b="$(cat "$work/seen.result")" 'BEGIN { exit !(a < b) }'
else
    bad "start marker and results seen during the run (start: $(cat "$work/seen.start" 2>/dev/null), result: $(cat "$work/seen.result" 2>/dev/null))"
fi

expected_files="$P++md5sums.txt $P++sandock.log2 $P++screenshot.png $P.zip"
for f in $expected_files; do check "result folder holds $f" test -s "$folder/$f"; done
stray=$(cd "$folder" && ls | grep -v "^$md5_exe++00+exe[+.]" | grep -v "^$md5_url++00+URL[+.]" | grep -v '^_analysis_.txt$')
check "result folder holds only files named by the ResultPrefix (stray: ${stray:-none})" test -z "$stray"
unzip -Z1 "$folder/$P.zip" 2>/dev/null | sort >"$work/zip.exe"
printf '%s\n' "$P++dropped.txt" "$P++sample.exe" | sort >"$work/zip.expect"
check "zip entries: the bracketed result and the sample copy, named by the ResultPrefix" cmp -s "$work/zip.exe" "$work/zip.expect"
check "zip: the sample copy is the sample" bash -c "unzip -p '$folder/$P.zip' '$P++sample.exe' | cmp -s - '$samples/demo-program.exe'"
check "zip: the file the sample dropped" bash -c "unzip -p '$folder/$P.zip' '$P++dropped.txt' | grep -q 'Sandock demo program'"
check "zip of the URL analysis holds its sample copy" bash -c "unzip -Z1 '$folder/$PU.zip' | grep -qx '$PU++sample.url'"

agentlog=$folder/$P++sandock.log2
check "agent log: first entry \"Received sandock.pref\" at 0000000" \
    bash -c "head -n 2 '$agentlog' | tr -d '\r' | paste -sd'|' | grep -qx '<---- 0000000 -*|Received sandock.pref'"
tr -d '\r' <"$agentlog" | grep -v '^<----' | grep -v '^$' >"$work/agentlog.txt"
printf '%s\n' "Received sandock.pref" "Reading sandock.pref ..." "Fetching files ..." "Executing actions 'before'" \
    "Executing sample" "Executing actions 'after'" "  Done." >"$work/agentlog.expect"
check "agent log: the run's steps in order" \
    awk 'BEGIN { i = 0; n = 0 } NR == FNR { want[n++] = $0; next } i < n && $0 == want[i] { i++ } END { exit !(i == n) }' \
    "$work/agentlog.expect" "$work/agentlog.txt"
check "agent log: the start marker was sent before the sample ran" \
    awk -v m="put $P++start.rdy" 'index($0, m) { s = NR } /^Executing sample/ { e = NR } END { exit !(s && e && s < e) }' \
    "$work/agentlog.txt"

png=$folder/$P++screenshot.png
check "screenshot: a valid PNG of the guest's 1024 x 768 screen" \
    /usr/bin/python3 - "$png" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "signature"
pos, chunks = 8, []
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
    assert zlib.crc32(kind + body) & 0xffffffff == crc, "crc of " + kind.decode()
    chunks.append((kind, body))
    pos += 12 + length
assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND", "chunk order"
w, h = struct.unpack(">II", chunks[0][1][:8])
assert (w, h) == (1024, 768), (w, h)
zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))
PY

pw=$(conf_get "$settings" ftp_password)
check "the FTP password appears in no result, log or marker" \
    bash -c "! grep -rqF -- '$pw' '$results' '$home/.sandock' '$proband/proband.log' '$work/ftpserver.log'"
check "exchange directory is empty after the run (no md5 files, no sandock.pref, no sample copy)" \
    test -z "$(ls -A "$exchange")"
check "the sample's Run key did not survive the revert" \
    bash -c "! grep -q SandockDemo '$proband/prefix/user.reg'"
check "[status] after the run: progress 3 of 3, nothing running" \
    bash -c "'$tool' get '$profile' status progressact | grep -qx 3 && '$tool' get '$profile' status actual | grep -qx ''"

echo "== postsandock over the results"
# The runner takes its plug-ins from its own folder: a copy of it with the real plug-in and a probe that
# reports every file it is given.
pp=$work/postproc
mkdir -p "$pp"
cp "$bin/postsandock" "$pp/"
ln -s "$bin/velmorpsp" "$pp/velmorpsp.psp"
printf '#!/bin/sh\necho "i;seen $(basename "$1")"\n' >"$pp/probe.psp"
chmod +x "$pp/probe.psp"
"$pp/postsandock" "$folder" >"$work/report.txt" 2>&1
check "report header" grep -qx "# RESULTSPATH = $folder/" "$work/report.txt"
stamp='[0-9]\{4\}/[0-9][0-9]/[0-9][0-9]-[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
for f in "$P++sandock.log2" "$P++screenshot.png" "$P++md5sums.txt"; do
    check "report line for $f" grep -q "^$md5_exe;$stamp;;i;seen $f\$" "$work/report.txt"
done
check "report lines of the URL sample carry its address" \
    grep -q "^$md5_url;$stamp;http://landing.sandock-demo.test/welcome.html;i;seen $PU++sandock.log2\$" "$work/report.txt"
check "postsandock removed the sample copies it extracted" test -z "$(ls "$folder" | grep '++sample')"
cp -r "$src/docs/examples" "$work/examples"
"$bin/postsandock" "$work/examples" >"$work/examples.txt" 2>&1
check "velmorpsp through postsandock on the example set: autostart finding" \
    grep -q ';;a;Setting autostart-registry-key "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\svchelp"' "$work/examples.txt"
check "velmorpsp through postsandock on the example set: risky TLD with the sample's address" \
    grep -q ';http://downloads.example-mirror.ru/setup.html;a;Suspicious TLD resolving "downloads.example-mirror.ru"$' "$work/examples.txt"

echo "== second run: everything already done"
"$tool" status "$profile" last ""
"$tool" status "$profile" progressact 0
before=$(wc -l <"$log")
run_worker whole-system.pref 120
tail -n +$((before + 1)) "$log" >"$work/run2.log"
check "second run: \"$P: Already done\"" grep -q " | $P: Already done\$" "$work/run2.log"
check "second run: \"$PU: Already done\"" grep -q " | $PU: Already done\$" "$work/run2.log"
check "second run: the VM is never started" bash -c "! grep -q 'Starting VM' '$work/run2.log'"

echo "== a Proband that is never armed, stopped with quit = 2"
unarmed=$home/.sandock/unarmed.pref
sandock_make_profile "$tool" "$unarmed" "$exchange" "$work/results-unarmed" "$samples/demo-program.exe" "$proband"
mkdir -p "$work/results-unarmed"
"$tool" set "$unarmed" general command_startvm "$SANDOCK_ROOT/scripts/proband/start.sh \"%vmid%\" --unarmed"
"$tool" set "$unarmed" general timeout_startvm 3
"$bin/sandock-cpr" unarmed.pref force </dev/null >/dev/null 2>&1 &
worker=$!
sandock_track $worker
ulog=$unarmed.log
# Wait for the second start of the restart loop, then ask for the stop at once.
for ((i = 0; i < 240; i++)); do
    [ "$(messages "$ulog" 2>/dev/null | grep -c '^    Starting VM$')" -ge 2 ] && break
    sleep 0.5
done
check "sample and profile copy wait in the exchange directory during the restarts" \
    test -f "$exchange/sandock.pref" -a -f "$exchange/shady.exe"
"$tool" status "$unarmed" quit 2
for ((i = 0; i < 240; i++)); do
    kill -0 $worker 2>/dev/null || break
    sleep 0.5
done
check "worker ended after quit = 2" bash -c "! kill -0 $worker 2>/dev/null"
kill -KILL $worker 2>/dev/null
wait $worker 2>/dev/null
printf '%s\n' "    Starting VM" "    Waiting for Proband to execute sample" "    Re-Stopping VM" "    Re-Reverting VM" \
    "    Starting VM" "Analysis stopped" "sandock-cpr quitted" >"$work/expect.unarmed"
check "run log: restart loop, then \"Analysis stopped\"" in_order "$ulog" "$work/expect.unarmed"
check "run log: the unarmed Proband never delivered a start marker" \
    bash -c "! grep -q 'Waiting for Proband to transfer results' '$ulog'"
check "emergency stop removed sandock.pref and the sample copy" \
    bash -c "! test -e '$exchange/sandock.pref' && ! test -e '$exchange/shady.exe'"
check "no worker instance left (instance file removed)" bash -c "! test -e '$home/.sandock/sandock-cpr.ins'"

echo "== cleanup"
bash "$src/scripts/proband/stop.sh" "$proband" >/dev/null 2>&1
prefix_processes() {
    local e pid
    for e in /proc/[0-9]*/environ; do
        pid=${e#/proc/}
        pid=${pid%/environ}
        [ "$pid" = $$ ] && continue
        { tr '\0' '\n' <"$e"; } 2>/dev/null | grep -qxF "WINEPREFIX=$proband/prefix" && echo "$pid"
    done
    return 0
}
left=$(prefix_processes)
check "no process of the Proband's prefix is left (${left:-none})" test -z "$left"
cleanup done
echo
echo "$((checks - failures)) passed, $failures failed"
[ $failures -eq 0 ]
