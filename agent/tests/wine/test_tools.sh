#!/usr/bin/env bash
# The carried tool programs under Wine: sleep waits, screenshot writes valid pictures by extension.
source "$(dirname "$0")/common.sh"

work="$WINEPREFIX/drive_c/work"
mkdir -p "$work"
cd "$work"

elapsed_ms() {  # runs a command, prints its wall time in ms
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}

wine "$WIN_BIN/sleep.exe" 0 >/dev/null 2>&1  # warm-up: the first start of a program is slower
base=$(elapsed_ms wine "$WIN_BIN/sleep.exe")
two=$(elapsed_ms wine "$WIN_BIN/sleep.exe" 2)
x=$(elapsed_ms wine "$WIN_BIN/sleep.exe" x)
echo "sleep: none ${base} ms, 2 -> ${two} ms, x -> ${x} ms"
check "sleep.exe 2 waits two seconds" test "$two" -ge 2000
check "sleep.exe 2 does not wait much longer" test "$two" -lt $((base + 4000))
check "sleep.exe x returns at once" test "$x" -lt $((base + 1500))

for name in shot.png shot.jpg shot.jpeg shot.bmp shot.PNG shot.gif shot; do
    wine "$WIN_BIN/screenshot.exe" "$name" >/dev/null 2>&1
done
/usr/bin/python3 - <<'PY' || fail "screenshot pictures"
import struct, sys
def size_png(b):
    assert b[:8] == b"\x89PNG\r\n\x1a\n", "png magic"
    return struct.unpack(">II", b[16:24])
def size_jpg(b):
    assert b[:3] == b"\xff\xd8\xff", "jpeg magic"
    i = 2
    while i < len(b):
        marker, length = b[i + 1], struct.unpack(">H", b[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", b[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame header")
def size_bmp(b):
    assert b[:2] == b"BM", "bmp magic"
    w, h = struct.unpack("<ii", b[18:26])
    assert struct.unpack("<H", b[28:30])[0] == 24, "24-bit"
    return w, abs(h)
for name, fn in [("shot.png", size_png), ("shot.jpg", size_jpg), ("shot.jpeg", size_jpg), ("shot.bmp", size_bmp)]:
    w, h = fn(open(name, "rb").read())
    assert (w, h) == (1024, 768), f"{name}: {w}x{h}"
    print(f"ok: {name} is a valid {w}x{h} picture")
PY
for name in shot.PNG shot.gif shot; do
    check "screenshot writes nothing for '$name'" test ! -e "$name"
done
echo "All tool checks passed."
