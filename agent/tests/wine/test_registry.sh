#!/usr/bin/env bash
# Machine-wide keys written by a 32-bit installer on 64-bit Windows (the 32-bit registry view): the
# 64-bit agent's check and tools window must still find WinPcap.
source "$(dirname "$0")/common.sh"

PASSWORD='Reg-Pw-5'
serve_ftp "$PASSWORD"

wine reg add 'HKLM\Software\WinPcap' /reg:32 /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Adobe\Acrobat Reader' /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Macromedia\FlashPlayer' /f >/dev/null 2>&1
check "WinPcap's key is in the 32-bit view only" bash -c \
    "wine reg query 'HKLM\\Software\\WinPcap' /reg:32 >/dev/null 2>&1 && ! wine reg query 'HKLM\\Software\\WinPcap' /reg:64 >/dev/null 2>&1"

status() { timeout 20 wine "$WIN_BIN/status_text.exe" SandockProbandMain 1 "$@" 2>/dev/null; }
status_final() { case "$(status)" in Error!* | OK | Warning!*) return 0 ;; esac; return 1; }

harness_start_agent "$STATE"
harness_wait_for 60 harness_has_main_window || fail "agent window did not appear"
window=$(harness_main_window)
harness_wait_for 20 xdotool windowfocus "$window" 2>/dev/null || fail "agent window took no focus"
sleep 0.3
xdotool type --delay 20 "$PASSWORD"
xdotool key Tab Tab space  # the check button
harness_wait_for 90 status_final || fail "the check did not end (status '$(status)')"
check "the check finds WinPcap in the 32-bit view (status '$(status)')" test "$(status)" = "OK"

# The tools window: the three carried tools and WinPcap in green.
tools_window() { xdotool search --onlyvisible --name '^Sandock-Proband \(sandock-cpp\)$' 2>/dev/null | head -n1; }
main_hidden() { [ -n "$(tools_window)" ] && [ "$(tools_window)" != "$window" ]; }
# "Setup Proband", clicked until the tools window replaces the main window.
for _ in $(seq 10); do
    xdotool windowfocus "$window" 2>/dev/null || true
    xdotool mousemove --window "$window" 270 168 click 1 2>/dev/null || true
    harness_wait_for 3 main_hidden && break
done
main_hidden || fail "the tools window did not open"
sleep 1
(cd "$STATE" && wine "$WIN_BIN/screenshot.exe" tools.bmp >/dev/null 2>&1)
/usr/bin/python3 - "$STATE/tools.bmp" <<'PY' || fail "WinPcap is not green in the tools window"
import struct, sys
b = open(sys.argv[1], "rb").read()
offset, width, height = struct.unpack("<I", b[10:14])[0], *struct.unpack("<ii", b[18:26])
stride = (width * 3 + 3) & ~3
rows = set()
for y in range(abs(height)):
    line = b[offset + y * stride: offset + y * stride + width * 3]
    if line.count(bytes((0, 150, 0))) and any(line[3 * x:3 * x + 3] == bytes((0, 150, 0)) for x in range(width)):
        rows.add(y)
# Text lines: runs of pixel rows with green, separated by gaps.
runs, last = 0, None
for y in sorted(rows):
    if last is None or y - last > 3:
        runs += 1
    last = y
assert runs == 4, f"{runs} green rows"
print("ok: four green rows (three carried tools and WinPcap)")
PY
echo "All registry checks passed."
