#!/usr/bin/env python3
"""A YARA rule set in the shapes community sets use, a results folder to scan, and the check that
yarapsp and the yara command line tool find the same rule-file pairs.

  yara_rule_set.py generate --rules DIR --results DIR [--rule-files N] [--rules-per-file M]
                            [--samples S] [--files-per-sample F] [--seed X]
  yara_rule_set.py compare --yarapsp PATH --rules DIR --results DIR [--jobs J]
  yara_rule_set.py check --yarapsp PATH [sizes of generate]     (both in a temporary folder)

The rules use text (ascii, wide, nocase), hex (wildcards, jumps) and regular-expression strings,
conditions on the pe module, the externals filename, filepath, extension, filetype and owner, and rank
themselves with "score" (some with "severity"). The results folder holds, per sample, a log file and
result files named as the worker files them (md5++00+type++name), Windows programs among them, with
the strings of a random choice of rules (and near-misses of others) inside.

compare runs yarapsp once with every result file but the logs (yarapsp reads a log's sample copy from
its archive, which this folder does not have) and the tool once per file with the externals yarapsp
documents for that file (-d), from a set compiled once by yarac; it prints the figures and ends with
status 1 when the pairs differ.
"""
import argparse
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

EXTERNALS = ("filename", "filepath", "extension", "filetype", "owner")
TYPES = ("exe", "dll", "pdf", "Javascript")
NAMES = ("tool{n}.exe", "lib{n}.dll", "note{n}.txt", "page{n}.htm", "dump{n}.bin", "Setup{n}.EXE",
         "script{n}.js", "readme")


def token(i):
    return "TOK%05dq" % i


def hex_id(i):
    return bytes([0xA0 + (i >> 12 & 0xF), 0x5C, (i >> 8) & 0xF, 0xB0 + ((i >> 4) & 0xF), i & 0xF])


def rule_text(i, rnd, pe_used):
    """One rule: its text and how to make a file match it (a function of the file's bytes list)."""
    meta = []
    if rnd.random() < 0.85:
        meta.append("score = %d" % rnd.randint(0, 100))
    if rnd.random() < 0.1:
        meta.append('severity = "%s"' % rnd.choice("awi"))
    if rnd.random() < 0.5:
        meta.append('description = "generated rule %d"' % i)
    meta.append('author = "bench"')
    shape = rnd.choice(("text", "text", "hex", "regex", "pe", "externals"))
    tok = token(i)
    strings, condition = [], ""
    if shape == "text":
        mods = rnd.choice(("ascii", "ascii wide", "wide", "ascii nocase", "ascii wide nocase"))
        strings.append('$a = "%s" %s' % (tok, mods))
        strings.append('$b = "%s_second"' % tok)
        condition = rnd.choice(("$a or $b", "any of them", "$a and not $b", "#a >= 2 or $b"))
    elif shape == "hex":
        h = hex_id(i)
        strings.append("$h = { 4D 5A ?? 90 [2-4] %s }" % " ".join("%02X" % b for b in h))
        condition = "$h"
    elif shape == "regex":
        strings.append("$r = /rx%05d_[0-9]{2,4}\\.(exe|dll)/ nocase" % i)
        condition = "$r"
    elif shape == "pe":
        pe_used[0] = True
        strings.append('$a = "%s"' % tok)
        condition = rnd.choice((
            "uint16(0) == 0x5A4D and pe.number_of_sections == %d and $a" % rnd.randint(2, 5),
            "pe.is_pe and pe.machine == pe.MACHINE_I386 and $a",
            "pe.is_dll() and $a",
        ))
    else:
        strings.append('$a = "%s"' % tok)
        condition = rnd.choice((
            'extension == ".exe" and $a',
            'extension == ".dll" or (filename matches /^note[0-9]+\\.txt$/ and $a)',
            'filetype == "EXE" and $a',
            'filepath contains "++00+dll++" and $a',
            'owner == "" and filename iequals "setup%d.exe" and $a' % (i % 4),
            'not (extension == ".htm") and $a',
        ))
    body = "rule Gen_%05d_%s {\n" % (i, shape)
    body += "    meta:\n" + "".join("        %s\n" % m for m in meta)
    body += "    strings:\n" + "".join("        %s\n" % s for s in strings)
    body += "    condition:\n        %s\n}\n" % condition
    return body, shape


def payload(i, shape, rnd):
    """Bytes that carry rule i's string (in one of the forms its modifiers accept)."""
    tok = token(i).encode()
    if shape == "hex":
        return b"MZ\x00\x90" + bytes(rnd.randint(2, 4)) + hex_id(i)
    if shape == "regex":
        return b"rx%05d_%d.%s" % (i, rnd.randint(10, 9999), rnd.choice((b"exe", b"DLL")))
    form = rnd.random()
    if form < 0.2:
        return tok.decode().encode("utf-16-le")
    if form < 0.3:
        return tok.lower()
    if form < 0.4:
        return tok + b" " + tok + b" " + tok + b"_second"
    return tok


def pe_image(sections, dll, rnd):
    """A small PE32 file: headers the pe module reads, sections of random bytes."""
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 64)
    characteristics = 0x0102 | (0x2000 if dll else 0)
    file_header = struct.pack("<HHIIIHH", 0x14C, sections, 0x5F000000, 0, 0, 224, characteristics)
    optional = bytearray(224)
    struct.pack_into("<HBBIIIIII", optional, 0, 0x10B, 14, 0, 0x200 * sections, 0, 0, 0x1000, 0x1000,
                     0x1000 * (sections + 1))
    struct.pack_into("<I", optional, 28, 0x400000)
    struct.pack_into("<II", optional, 32, 0x1000, 0x200)
    struct.pack_into("<HH", optional, 48, 6, 0)
    struct.pack_into("<II", optional, 56, 0x1000 * (sections + 1), 0x400)
    struct.pack_into("<H", optional, 68, 2)
    struct.pack_into("<I", optional, 92, 16)
    headers = bytes(dos) + b"PE\x00\x00" + file_header + bytes(optional)
    table = b""
    for s in range(sections):
        name = (b".sec%d" % s).ljust(8, b"\x00")
        table += name + struct.pack("<IIIIIIHHI", 0x1000, 0x1000 * (s + 1), 0x200, 0x400 + 0x200 * s, 0, 0,
                                    0, 0, 0x60000020)
    image = (headers + table).ljust(0x400, b"\x00")
    for _ in range(sections):
        image += rnd.randbytes(0x200)
    return image


def generate(args):
    rnd = random.Random(args.seed)
    os.makedirs(args.rules, exist_ok=True)
    os.makedirs(args.results, exist_ok=True)
    shapes = []
    n = 0
    for f in range(args.rule_files):
        pe_used = [False]
        bodies = []
        for _ in range(args.rules_per_file):
            body, shape = rule_text(n, rnd, pe_used)
            bodies.append(body)
            shapes.append(shape)
            n += 1
        head = 'import "pe"\n\n' if pe_used[0] else ""
        with open(os.path.join(args.rules, "set_%04d.yar" % f), "w") as out:
            out.write("// generated: rules in community shapes\n" + head + "\n".join(bodies))
    for s in range(args.samples):
        md5 = "%032x" % rnd.getrandbits(128)
        prefix = "%s++00+%s" % (md5, rnd.choice(TYPES))
        with open(os.path.join(args.results, prefix + "++sandock.log2"), "w") as out:
            out.write("Received sandock.pref\r\nExecuting sample\r\n")
        for k in range(args.files_per_sample - 1):
            name = rnd.choice(NAMES).format(n=rnd.randint(0, 30))
            path = os.path.join(args.results, "%s++%02d_%s" % (prefix, k, name))
            chosen = rnd.sample(range(n), min(n, rnd.randint(2, 12)))
            parts = [payload(i, shapes[i], rnd) for i in chosen]
            near = [token(rnd.randrange(n)).encode()[:-1] + b"X" for _ in range(4)]
            body = b""
            for piece in parts + near:
                body += rnd.randbytes(rnd.randint(16, 2048)) + piece
            if name.lower().endswith((".exe", ".dll")) and rnd.random() < 0.8:
                body = pe_image(rnd.randint(2, 5), name.lower().endswith(".dll"), rnd) + body
            with open(path, "wb") as out:
                out.write(body)
    print("rules: %d in %d files; results: %d samples, %d files" %
          (n, args.rule_files, args.samples, args.samples * args.files_per_sample))


def externals_of(path):
    """What yarapsp documents for a result file: the name after its prefix, its path, the extension
    lower-cased with its dot, the sample-type upper-cased, owner empty."""
    name = os.path.basename(path)
    m = re.match(r"^[^+]*\+\+[^+]*\+([^+]*)\+\+(.*)$", name, re.S)
    ftype, rest = (m.group(1), m.group(2)) if m else ("", name)
    dot = rest.rfind(".")
    return {"filename": rest, "filepath": path, "extension": rest[dot:].lower() if dot >= 0 else "",
            "filetype": ftype.upper(), "owner": ""}


def compare(args):
    files = sorted(os.path.join(args.results, f) for f in os.listdir(args.results)
                   if not f.endswith("++sandock.log2"))
    rule_files = sorted(os.path.join(args.rules, f) for f in os.listdir(args.rules) if f.endswith(".yar"))
    work = tempfile.mkdtemp(prefix="yara-compare.")
    compiled = os.path.join(work, "set.yarc")
    defines = [a for e in EXTERNALS for a in ("-d", e + "=")]
    subprocess.run(["yarac"] + defines + rule_files + [compiled], check=True)

    def tool(path):
        ext = externals_of(path)
        d = [a for e in EXTERNALS for a in ("-d", "%s=%s" % (e, ext[e]))]
        out = subprocess.run(["yara", "-C"] + d + [compiled, path], check=True, capture_output=True,
                             text=True, errors="replace").stdout
        return {(line.split(" ", 1)[0], os.path.basename(path)) for line in out.splitlines() if line}

    with ThreadPoolExecutor(args.jobs) as pool:
        expected = set().union(*pool.map(tool, files))

    env = dict(os.environ, HOME=os.path.join(work, "home"), SANDOCK_YARA_RULES=args.rules)
    os.makedirs(env["HOME"])
    out = subprocess.run([args.yarapsp, "--files"] + files, check=True, capture_output=True, env=env,
                         text=True, errors="replace")
    if out.stderr:
        sys.stderr.write(out.stderr)
    pattern = re.compile(r'^[awi];YARA rule "([^"]*)" matches "([^"]*)"')
    got = {(m.group(1), m.group(2)) for m in map(pattern.match, out.stdout.splitlines()) if m}
    ends = out.stdout.split("\n")[:-1].count("")  # each file's end is an empty line
    levels = {}
    for line in out.stdout.splitlines():
        if line[:2] in ("a;", "w;", "i;"):
            levels[line[0]] = levels.get(line[0], 0) + 1
    subprocess.run(["rm", "-rf", work], check=True)
    print("files: %d; pairs: yara %d, yarapsp %d; levels %s" %
          (len(files), len(expected), len(got), " ".join("%s=%d" % kv for kv in sorted(levels.items()))))
    if got != expected or ends != len(files):
        for pair in sorted(expected - got)[:20]:
            print("only yara:    %s %s" % pair)
        for pair in sorted(got - expected)[:20]:
            print("only yarapsp: %s %s" % pair)
        if ends != len(files):
            print("file ends: %d for %d files" % (ends, len(files)))
        return 1
    print("identical")
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--rules", required=True)
    g.add_argument("--results", required=True)
    g.add_argument("--rule-files", type=int, default=20)
    g.add_argument("--rules-per-file", type=int, default=15)
    g.add_argument("--samples", type=int, default=6)
    g.add_argument("--files-per-sample", type=int, default=10)
    g.add_argument("--seed", type=int, default=1)
    c = sub.add_parser("compare")
    c.add_argument("--yarapsp", required=True)
    c.add_argument("--rules", required=True)
    c.add_argument("--results", required=True)
    c.add_argument("--jobs", type=int, default=2)
    k = sub.add_parser("check", parents=[], add_help=True)
    for action in g._actions[1:]:
        if action.dest not in ("rules", "results"):
            k._add_action(action)
    k.add_argument("--yarapsp", required=True)
    k.add_argument("--jobs", type=int, default=2)
    args = p.parse_args()
    if args.command == "generate":
        generate(args)
        return 0
    if args.command == "check":
        with tempfile.TemporaryDirectory(prefix="yara-check.") as tmp:
            args.rules, args.results = os.path.join(tmp, "rules"), os.path.join(tmp, "results")
            generate(args)
            return compare(args)
    return compare(args)


if __name__ == "__main__":
    sys.exit(main())
