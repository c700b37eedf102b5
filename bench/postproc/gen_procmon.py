#!/usr/bin/env python3
"""Writes a Process Monitor CSV export of a given size with a realistic mix of operations.

Usage: gen_procmon.py OUTPUT SIZE_MB [--seed N] [--files N] [--keys N]

The events come from a fixed pool of distinct lines (processes, files, registry keys), so the number of
distinct findings stays bounded however large the file grows, as in a real capture where a few processes
touch the same files and keys again and again. About 9% of the events are WriteFile, 1.5% RegSetValue.
"""
import argparse
import random

HEADER = '"Time of Day","Process Name","PID","Operation","Path","Result","Detail"'

PROCESSES = [("sample.exe", 1740), ("svchost.exe", 1032), ("explorer.exe", 1520), ("lsass.exe", 680),
             ("services.exe", 668), ("System", 4), ("wmiprvse.exe", 1980), ("spoolsv.exe", 1420)]
FOLDERS = [r"C:\WINDOWS\system32", r"C:\WINDOWS", r"C:\Documents and Settings\user\Local Settings\Temp",
           r"C:\Documents and Settings\user\Application Data\Microsoft", r"C:\Program Files\Common Files",
           r"C:\WINDOWS\Prefetch", r"C:\Documents and Settings\user\Cookies", r"C:\WINDOWS\system32\drivers"]
EXTENSIONS = ["dll", "exe", "txt", "dat", "log", "tmp", "ini", "pf", "sys", "lnk", "", "xml", "bat"]
KEYS = [r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run",
        r"HKLM\System\CurrentControlSet\Services", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer",
        r"HKLM\SOFTWARE\Microsoft\Cryptography\RNG", r"HKCU\Software\Microsoft\Internet Explorer\Main",
        r"HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon", r"HKCU\Software\Classes\CLSID"]
# (operation, weight): reads and queries dominate, as in real captures.
OPERATIONS = [("ReadFile", 18), ("CreateFile", 12), ("QueryBasicInformationFile", 8), ("CloseFile", 10),
              ("RegOpenKey", 12), ("RegQueryValue", 14), ("RegCloseKey", 8), ("WriteFile", 9),
              ("RegSetValue", 1.5), ("QueryDirectory", 3), ("Load Image", 2), ("Thread Create", 1),
              ("TCP Send", 0.8), ("UDP Send", 0.7)]


def make_pool(rng, files, keys, size):
    paths = []
    for i in range(files):
        ext = rng.choice(EXTENSIONS)
        paths.append(rf"{rng.choice(FOLDERS)}\file{i:05d}" + (f".{ext}" if ext else ""))
    values = [rf"{rng.choice(KEYS)}\value{i:04d}" for i in range(keys)]
    ops = [o for o, _ in OPERATIONS]
    weights = [w for _, w in OPERATIONS]
    pool = []
    for n in range(size):
        proc, pid = rng.choice(PROCESSES)
        op = rng.choices(ops, weights)[0]
        t = f"{10 + n % 8}:{n % 60:02d}:{(n * 7) % 60:02d}.{rng.randrange(10**7):07d}"
        if op.startswith("Reg"):
            path = rng.choice(values)
            if op == "RegSetValue":
                data = rng.choice(paths) if rng.random() < 0.3 else f"{rng.randrange(1 << 32):08x}"
                detail = f"Type: REG_SZ, Length: {2 * len(data) + 2}, Data: {data}"
            else:
                detail = "Type: REG_DWORD, Length: 4, Data: 1" if op == "RegQueryValue" else "Desired Access: Read"
        elif op in ("TCP Send", "UDP Send"):
            path = f"10.0.2.15:{1024 + n % 4000} -> 192.0.2.{n % 250}:80"
            detail = f"Length: {rng.randrange(40, 1500)}"
        elif op in ("Load Image", "Thread Create"):
            path = rng.choice(paths) if op == "Load Image" else ""
            detail = f"Image Base: 0x{rng.randrange(1 << 28):x}, Image Size: 0x{rng.randrange(1 << 20):x}"
        else:
            path = rng.choice(paths)
            detail = f"Offset: {rng.randrange(1 << 20)}, Length: {rng.choice([512, 4096, 65536])}"
        result = "SUCCESS" if rng.random() < 0.9 else rng.choice(["NAME NOT FOUND", "END OF FILE", "BUFFER OVERFLOW"])
        pool.append(f'"{t}","{proc}","{pid}","{op}","{path}","{result}","{detail}"\r\n')
    return pool


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("size_mb", type=float)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--keys", type=int, default=800)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    pool = make_pool(rng, a.files, a.keys, 60000)
    target = int(a.size_mb * 1024 * 1024)
    written = 0
    with open(a.output, "w", newline="", encoding="latin-1") as out:
        out.write(HEADER + "\r\n")
        while written < target:
            block = "".join(rng.choices(pool, k=20000))
            out.write(block)
            written += len(block)


if __name__ == "__main__":
    main()
