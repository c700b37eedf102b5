#!/usr/bin/env bash
# The set-up check under Wine, started by keyboard: it pings the server (Wine's ping) and sends a
# stamped file to the FTP server and fetches it back; the file stays on both sides.
source "$(dirname "$0")/common.sh"

PASSWORD='check-Pw'
serve_ftp "$PASSWORD"
harness_start_agent "$STATE"
harness_wait_for 60 harness_has_main_window || fail "agent window did not appear"
window=$(harness_main_window)
sleep 0.5
xdotool windowfocus "$window"
sleep 0.3
xdotool type --delay 20 "$PASSWORD"

# "Setup Proband" (Tab from the password field: GO, check, update, setup): the tools window replaces the
# main window and shows the three carried tools in green, as they were written out at start-up.
xdotool key Tab Tab Tab Tab space
tools_window() { xdotool search --onlyvisible --name '^Sandock-Proband \(sandock-cpp\)$' 2>/dev/null | head -n1; }
main_hidden() { [ -n "$(tools_window)" ] && [ "$(tools_window)" != "$window" ]; }
harness_wait_for 30 main_hidden || fail "the tools window did not replace the main window"
sleep 1
(cd "$STATE" && wine "$WIN_BIN/screenshot.exe" tools.bmp >/dev/null 2>&1)
/usr/bin/python3 - "$STATE/tools.bmp" <<'PY' || fail "no green entries in the tools window"
import struct, sys
b = open(sys.argv[1], "rb").read()
offset, width, height = struct.unpack("<I", b[10:14])[0], *struct.unpack("<ii", b[18:26])
pixels = b[offset:]
green = sum(1 for i in range(0, len(pixels) - 2, 3) if pixels[i:i + 3] == bytes((0, 150, 0)))
assert green > 50, f"{green} green pixels"
PY
echo "ok: the tools window shows installed tools in green"
xdotool windowfocus "$(tools_window)"
sleep 0.3
xdotool key alt+F4
main_back() { [ "$(tools_window)" = "$window" ]; }
check "closing the tools window brings the main window back" harness_wait_for 30 main_back

# "Check Proband's config"; clicked again until it starts (a click while it runs finds it disabled).
check_file="$served/sandock-cpp-check.pref"
for _ in $(seq 20); do
    test -s "$check_file" && break
    xdotool windowfocus "$window" 2>/dev/null || true
    sleep 0.3
    xdotool mousemove --window "$window" 270 68 click 1 2>/dev/null || true
    harness_wait_for 10 test -s "$check_file" || true
done
test -s "$check_file" || fail "the check sent no file (ping or FTP failed)"
echo "ok: ping answered and the check file reached the server"
local_file="$AGENT_TEMP/sandock-cpp-check.pref"
harness_wait_for 30 test -s "$local_file" || fail "the check file did not come back"
# The fetched copy is written while it arrives: wait until it is complete.
check "the fetched file carries the sent stamp" harness_wait_for 30 cmp -s "$check_file" "$local_file"
# A click the loaded desktop delivered late may start a second check, which removes the local copy
# before it fetches it again: read the stamp once a check has brought it back.
stamp_line() { grep -qE '^[0-9]+'$'\r''?$' "$local_file" 2>/dev/null; }
check "the stamp is a tick count line" harness_wait_for 30 stamp_line
check "the agent still runs (a check does not arm it)" kill -0 "$(cat "$STATE/pids/agent")"
check "no password left on disk" bash -c "! grep -rqF '$PASSWORD' '$AGENT_TEMP'"

# Armed afterwards with a click on GO, the agent waits for its profile with the small exit window open;
# closing that window ends the agent.
exit_window() { xdotool search --name '^sandock-cpp$' 2>/dev/null | head -n1; }
has_exit_window() { [ -n "$(exit_window)" ]; }
# The buttons come back a moment after the check's last file transfer: click until GO takes it.
for _ in $(seq 20); do
    has_exit_window && break
    xdotool mousemove --window "$window" 270 28 click 1 2>/dev/null || true
    sleep 1
done
has_exit_window || fail "no exit window after GO"
echo "ok: GO opens the exit window"
polling() { grep -q "get sandock.pref" "$AGENT_TEMP/sandock.log2" 2>/dev/null; }
check "the armed agent polls for its profile" harness_wait_for 30 polling
# The desktop banner: white on red at the top left corner of the screen.
(cd "$STATE" && wine "$WIN_BIN/screenshot.exe" banner.bmp >/dev/null 2>&1)
/usr/bin/python3 - "$STATE/banner.bmp" <<'PY' || fail "no red banner at the top left of the screen"
import struct, sys
b = open(sys.argv[1], "rb").read()
offset, width, height = struct.unpack("<I", b[10:14])[0], *struct.unpack("<ii", b[18:26])
stride = (width * 3 + 3) & ~3
row = height - 1 - 2 if height > 0 else 2  # third line from the top; bottom-up unless height < 0
line = b[offset + row * stride: offset + row * stride + 300 * 3]
red = sum(1 for x in range(300) if line[3 * x:3 * x + 3] == bytes((0, 0, 255)))
assert red > 100, f"{red} red pixels"
PY
echo "ok: the banner is drawn on the desktop"
xdotool windowfocus "$(exit_window)"
sleep 0.3
xdotool key alt+F4
agent_pid=$(cat "$STATE/pids/agent")
agent_ended() { ! kill -0 "$agent_pid" 2>/dev/null; }
check "closing the exit window ends the agent" harness_wait_for 30 agent_ended
check "nothing was sent" test "$(grep -c 'rdy$' "$STATE/uploads.txt")" = 0
echo "All check checks passed."
