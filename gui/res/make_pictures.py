#!/usr/bin/env python3
"""Draws the GUI's pictures (icons and splash) as PNG files. Run once; the PNGs are committed and
embedded into sandock-gui at build time."""
import math
import struct
import sys
import zlib
from pathlib import Path


def png(path, w, h, pixel):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw.extend(pixel(x, y))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    Path(path).write_bytes(data)


def disc(cx, cy, r, colour, x, y, bg=(0, 0, 0, 0)):
    d = math.hypot(x - cx, y - cy)
    if d <= r - 0.5:
        return colour
    if d <= r + 0.5:
        a = r + 0.5 - d
        return colour[:3] + (int(colour[3] * a),)
    return bg


def preview(x, y):
    # A magnifying glass: ring and handle.
    d = math.hypot(x - 6.5, y - 6.5)
    if 3.2 <= d <= 5.2:
        return (40, 60, 110, 255)
    if d < 3.2:
        return (200, 225, 255, 255)
    if x >= 9 and y >= 9 and abs((x - y)) <= 1 and x <= 14:
        return (90, 60, 30, 255)
    return (0, 0, 0, 0)


def match(x, y):
    base = disc(7.5, 7.5, 7.5, (40, 160, 60, 255), x, y)
    # a tick
    if base[3] and ((x >= 3 and x <= 7 and abs(y - (x + 4)) <= 1) or (x >= 7 and x <= 12 and abs(y - (18 - x)) <= 1)):
        return (255, 255, 255, 255)
    return base


def notmatch(x, y):
    base = disc(7.5, 7.5, 7.5, (200, 40, 40, 255), x, y)
    if base[3] and 4 <= x <= 11 and 4 <= y <= 11 and (abs(x - y) <= 1 or abs(x + y - 15) <= 1):
        return (255, 255, 255, 255)
    return base


def appicon(x, y):
    # A dark box with a green "sample" dot: the sandbox.
    if 2 <= x <= 29 and 6 <= y <= 29:
        if x in (2, 29) or y in (6, 29):
            return (30, 40, 50, 255)
        return disc(16, 18, 6, (60, 190, 90, 255), x, y, (70, 90, 110, 255))
    if 6 <= x <= 25 and 2 <= y <= 5:
        return (30, 40, 50, 255)
    return (0, 0, 0, 0)


def splash(x, y):
    # Dark blue gradient with a lighter band; the version line is drawn by the program at (10, 354).
    t = y / 381
    r, g, b = int(20 + 30 * t), int(40 + 50 * t), int(70 + 80 * t)
    if 120 <= y <= 240:
        k = 1 - abs(y - 180) / 60
        r, g, b = int(r + 40 * k), int(g + 70 * k), int(b + 60 * k)
    # a row of boxes (samples) moving into the sandbox
    for i in range(5):
        bx = 60 + i * 100
        if bx <= x <= bx + 50 and 155 <= y <= 205:
            s = 120 + i * 25
            return (s, 230, 150, 255) if (x in (bx, bx + 50) or y in (155, 205)) else (30, 60 + i * 20, 50, 255)
    return (r, g, b, 255)


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent)
    png(out / "preview.png", 16, 16, preview)
    png(out / "match.png", 16, 16, match)
    png(out / "notmatch.png", 16, 16, notmatch)
    png(out / "appicon.png", 32, 32, appicon)
    png(out / "splash.png", 609, 382, splash)


if __name__ == "__main__":
    main()
