#!/usr/bin/env python3
"""Fills a results directory with generated analyses, laid out as the worker files them.

Usage: gen_results.py OUTDIR COUNT [--seed N] [--extra N]

Each sample gets its log, a Process Monitor CSV export (about 200 KB), a tcpdump listing, a screenshot
stand-in and an archive holding the sample copy; every tenth sample is a web address, so its copy holds
a URL that the report carries. --extra N adds N small text results per sample (listings the profile's
after-commands could send back), so that each sample has 4 + N files for the plug-ins.
"""
import argparse
import os
import random
import zipfile

import gen_procmon

DOMAINS = ["example.com", "example.org", "example.ru", "example.cn", "example.tw", "example.net",
           "example.de", "example.ro"]


def capture(rng, n):
    lines = ["reading from file -, link-type EN10MB (Ethernet)"]
    for i in range(n):
        t = f"12:{i // 60 % 60:02d}:{i % 60:02d}.{rng.randrange(10**6):06d}"
        if rng.random() < 0.3:
            name = f"host{rng.randrange(40)}.{rng.choice(DOMAINS)}."
            qtype = "A?" if rng.random() < 0.8 else "AAAA?"
            lines.append(f"{t} IP 10.0.2.15.{1024 + i} > 10.0.2.3.53: {rng.randrange(65536)}+ {qtype} {name} (32)")
        else:
            lines.append(f"{t} IP 10.0.2.15.{1024 + i} > 192.0.2.{i % 250}.80: Flags [P.], seq 1:100, ack 1, "
                         f"win 64240, length 99")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("count", type=int)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--extra", type=int, default=0)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    pool = gen_procmon.make_pool(rng, 3000, 800, 20000)
    os.makedirs(a.outdir, exist_ok=True)
    for i in range(a.count):
        md5 = f"{rng.getrandbits(128):032x}"
        url = i % 10 == 0
        prefix = f"{md5}++00+{'url' if url else 'exe'}"
        p = os.path.join(a.outdir, prefix)
        with open(p + "++sandock.log2", "w", newline="") as f:
            f.write("Sample started\r\nSample ended\r\n")
        with open(p + "++procmon.csv", "w", newline="", encoding="latin-1") as f:
            f.write(gen_procmon.HEADER + "\r\n" + "".join(rng.choices(pool, k=1500)))
        with open(p + "++windump.txt", "w") as f:
            f.write(capture(rng, 200))
        with open(p + "++screenshot.png", "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(2048))
        for k in range(a.extra):
            with open(p + f"++listing{k}.txt", "w") as f:
                f.write("".join(f"C:\\Windows\\file{rng.randrange(10**6)}.dll\n" for _ in range(20)))
        with zipfile.ZipFile(p + ".zip", "w", zipfile.ZIP_DEFLATED) as z:
            if url:
                z.writestr(f"{prefix}++sample.url", f"http://site{i}.example.test/path?q={i}\r\n")
            else:
                z.writestr(f"{prefix}++sample.exe", b"MZ" + os.urandom(4096))
            z.writestr(f"{prefix}++procmon.pml", os.urandom(1024))


if __name__ == "__main__":
    main()
