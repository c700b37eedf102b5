#!/usr/bin/env python3
"""A results folder for timing the page alone: COUNT samples whose plug-in lines are the real risk
plug-in's findings on one analysis of gen_results.py (each sample's copy made distinct), a real PNG
screenshot each, and a plug-in "linespsp.bat" in BIN_DIR that prints a sample's "findings.txt". The
page is then as large as with the real plug-in over the generated analyses, without the slow part.

Usage: gen_page_folder.py OUTDIR BIN_DIR VELMORPSP COUNT
"""
import os
import random
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "postproc"))


def png(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def main():
    out, bindir, velmor, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(here, "..", "postproc", "gen_results.py"), tmp, "1"],
                       check=True)
        lines = []
        for name in sorted(os.listdir(tmp)):
            if name.endswith(("++procmon.csv", "++windump.txt")):
                r = subprocess.run([velmor, os.path.join(tmp, name)], capture_output=True, check=True)
                lines += r.stdout.decode("latin-1").splitlines()
    os.makedirs(out, exist_ok=True)
    rng = random.Random(11)
    shot = png(1024, 768, (40, 90, 140))
    for i in range(count):
        prefix = os.path.join(out, f"{rng.getrandbits(128):032x}++00+exe")
        with open(prefix + "++sandock.log2", "w") as f:
            f.write("<---- 0000000 ----\r\nReceived sandock.pref\r\n\r\n" * 20)
        with open(prefix + "++findings.txt", "w", encoding="latin-1") as f:
            f.write("".join(f"{line} #{i}\n" for line in lines))
        with open(prefix + "++screenshot.png", "wb") as f:
            f.write(shot)
    plugin = os.path.join(bindir, "linespsp.bat")
    with open(plugin, "w") as f:
        f.write('#!/bin/sh\ncase "$1" in *++findings.txt) cat -- "$1";; esac\nexit 0\n')
    os.chmod(plugin, stat.S_IRWXU)
    print(f"{count} samples, {len(lines)} findings each")


if __name__ == "__main__":
    main()
