#!/usr/bin/env python3
"""Draws the agent's 609 x 382 start picture (start_picture.png): dusk sky, dunes, the name in block
letters and a white band at the bottom where the agent draws its version line. Run it again after a
change and commit the picture."""
import math
import struct
import sys
import zlib

W, H = 609, 382
GLYPHS = {  # 5 x 7 block letters
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "C": ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "-": ["00000", "00000", "00000", "11111", "00000", "00000", "00000"],
}


def lerp(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def draw():
    px = [[(0, 0, 0)] * W for _ in range(H)]
    for y in range(H):
        sky = lerp((18, 24, 64), (224, 120, 60), y / 260)
        for x in range(W):
            px[y][x] = sky
    for layer, (base, amp, freq, colour) in enumerate(
        [(230, 18, 0.011, (196, 150, 92)), (262, 14, 0.017, (222, 178, 112)), (296, 10, 0.023, (240, 204, 140))]
    ):
        for x in range(W):
            top = int(base + amp * math.sin(freq * x + layer * 1.7))
            for y in range(max(top, 0), H):
                shade = 0.85 + 0.15 * math.sin(0.05 * x + y * 0.02 + layer)
                px[y][x] = tuple(min(255, int(c * shade)) for c in colour)
    for y in range(344, H):
        for x in range(W):
            px[y][x] = (255, 255, 255)

    def text(s, x0, y0, scale, colour):
        for i, ch in enumerate(s):
            rows = GLYPHS.get(ch)
            if not rows:
                continue
            for gy, row in enumerate(rows):
                for gx, bit in enumerate(row):
                    if bit != "1":
                        continue
                    for dy in range(scale):
                        for dx in range(scale):
                            x = x0 + i * 6 * scale + gx * scale + dx
                            y = y0 + gy * scale + dy
                            if 0 <= x < W and 0 <= y < H:
                                px[y][x] = colour

    name, scale = "SANDOCK", 9
    width = len(name) * 6 * scale - scale
    text(name, (W - width) // 2 + 3, 63, scale, (20, 12, 30))
    text(name, (W - width) // 2, 60, scale, (255, 244, 220))
    sub, s2 = "PROBAND", 4
    w2 = len(sub) * 6 * s2 - s2
    text(sub, (W - w2) // 2, 140, s2, (255, 230, 190))
    return px


def png(px):
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in px)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "start_picture.png"
    with open(out, "wb") as f:
        f.write(png(draw()))
