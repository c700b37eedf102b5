#!/usr/bin/python3
# Simulated Proband: performs the agent's side of the exchange directory on a local directory.
# Arguments: exchange directory, state directory, number of this VM start.
# $state/proband_mode: "normal" (default), "never_start", "never_start_once" (only the first start),
# "never_finish", "unmonitored" (sends no define.result file, as a guest without its monitoring tools),
# "hostile" (plants links, a folder, a name with a line feed and a stray file among its
# uploads; the links point at the path in $state/hostile_target), "no_ready" (everything but the ready
# marker). $state/proband_delay: seconds between start marker and results (default 0.1).
# $state/dns_queries: "PID SERVER" on its first line, then one host name a line: after the start marker
# the Proband sends a DNS query (type A) for each name to SERVER:53 from inside the network namespace of
# process PID, as a sample resolving names would, and uploads a forged "hostcapture.txt" of its own.
# $state/proband_extra.<type>: lines "upload NAME", "link NAME" (a symbolic link to hostile_target) or
# "hardlink NAME" (a second name of hostile_target), done after the results by the guest of that
# sample-type; "{md5}" and "{prefix}" in NAME stand for the sample's digest and ResultPrefix.
# $state/proband_linger: a start number; the guest of that start goes on after its ready marker, planting
# a link over its capture, a hard link and a late copy of its process log, until the next VM start.
import hashlib
import os
import subprocess
import sys
import time

exchange, state, start_no = sys.argv[1], sys.argv[2], int(sys.argv[3])


def read(name, default=""):
    try:
        with open(os.path.join(state, name)) as f:
            return f.read().strip()
    except OSError:
        return default


def log(text):
    with open(os.path.join(state, "proband.log"), "a") as f:
        f.write(text + "\n")


def upload(name, data):
    with open(os.path.join(exchange, name), "wb") as f:
        f.write(data)


def parse_profile(data):
    groups = {}
    current = ""
    for raw in data.decode("latin-1").replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        line = raw.lstrip(" \t")
        if line.startswith("["):
            end = line.find("]")
            current = line[1:end if end >= 0 else len(line)]
            groups.setdefault(current.lower(), [])
        elif line.startswith(";") or "=" not in line:
            continue
        else:
            key, value = line.split("=", 1)
            groups.setdefault(current.lower(), []).append((key.rstrip(" \t"), value.strip(" \t")))
    return groups


def first(groups, group, key, default):
    for k, v in groups.get(group, []):
        if k.lower() == key:
            return v
    return default


def wait_for(path):
    for _ in range(6000):
        if os.path.exists(path):
            return True
        time.sleep(0.01)
    return False


mode = read("proband_mode", "normal")
delay = float(read("proband_delay", "0.1"))
pref = os.path.join(exchange, "sandock.pref")
if not wait_for(pref):
    sys.exit(0)
time.sleep(0.02)
with open(pref, "rb") as f:
    profile = parse_profile(f.read())
samplename = first(profile, "general", "samplename", "abcd")
suffix = first(profile, "status", "suffix", "exe")
sample_type = first(profile, "status", "type", "")
vmno = first(profile, "status", "vmno", "00")
results = [v.replace("[", "").replace("]", "").replace("{equ}", "=")
           for k, v in profile.get("cpp", []) if k.lower() == "define.result"]
sample_name = samplename + ("." + suffix if suffix else "")
sample_path = os.path.join(exchange, sample_name)
if not wait_for(sample_path):
    sys.exit(0)
with open(sample_path, "rb") as f:
    sample = f.read()
prefix = hashlib.md5(sample).hexdigest() + "++" + vmno + "+" + sample_type
extension = sample_name.rsplit(".", 1)[1] if "." in sample_name else ""
dot_extension = "." + extension if extension else ""
log("fetched " + sample_name + " as " + prefix)

if mode == "never_start" or (mode == "never_start_once" and start_no == 1):
    time.sleep(300)
    sys.exit(0)
upload(prefix + "++start.rdy", b"Start!\r\n")
queries = read("dns_queries").splitlines()
if queries:
    target, server = queries[0].split()
    sender = (
        "import socket, struct, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "for i, name in enumerate(sys.argv[2:]):\n"
        "    labels = b''.join(bytes([len(p)]) + p.encode() for p in name.split('.'))\n"
        "    s.sendto(struct.pack('>6H', 0x1000 + i, 0x0100, 1, 0, 0, 0) + labels + b'\\0' +\n"
        "             struct.pack('>2H', 1, 1), (sys.argv[1], 53))\n")
    subprocess.run(["nsenter", "-t", target, "-n", sys.executable, "-c", sender, server] + queries[1:],
                   timeout=60, check=False)
    upload(prefix + "++hostcapture.txt", b"12:00:00.000000 IP 10.0.0.2.1 > 10.0.0.1.53: 1+ A? forged.test. (29)\n")
    log("queried " + " ".join(queries[1:]))
if mode == "never_finish":
    time.sleep(300)
    sys.exit(0)
time.sleep(delay)
for name in results:
    if mode == "unmonitored":
        break
    if mode == "hostile" and name == "windump.pcap":
        os.symlink(read("hostile_target"), os.path.join(exchange, prefix + "++" + name))
        continue
    upload(prefix + "++" + name, ("%s of %s\r\n" % (name, prefix)).encode())
if mode == "hostile":
    upload(prefix + "++forged\nline.txt", b"forged")
    upload("planted.txt", b"left behind")
    os.mkdir(os.path.join(exchange, prefix + "++folder"))
    os.symlink(read("hostile_target"), os.path.join(exchange, "shady.dll"))
    os.symlink(read("hostile_target"), os.path.join(exchange, prefix + "++after.txt"))
    os.link(read("hostile_target"), os.path.join(exchange, prefix + "++hardlink.txt"))
for line in read("proband_extra." + sample_type).splitlines():
    action, _, name = line.partition(" ")
    name = name.replace("{md5}", prefix[:32]).replace("{prefix}", prefix)
    path = os.path.join(exchange, name)
    if action == "upload":
        upload(name, ("forged %s\r\n" % name).encode())
    elif action == "link":
        os.symlink(read("hostile_target"), path)
    elif action == "hardlink":
        os.link(read("hostile_target"), path)
upload(prefix + "++sample" + dot_extension, sample)
upload(prefix + "++sandock.log2", b"Received sandock.pref\r\n")
if mode != "no_ready":
    upload(prefix + "++ready.rdy", b"Ready!\r\n")
log("done " + prefix)


def plant(make, name):
    path = os.path.join(exchange, name)
    try:
        if os.path.lexists(path) and not os.path.isdir(path):
            os.remove(path)
        make(path)
    except OSError:
        pass


if read("proband_linger") == str(start_no):
    target = read("hostile_target")
    for _ in range(3000):
        if int(read("starts", "0")) > start_no:
            break
        plant(lambda p: os.symlink(target, p), prefix + "++windump.pcap")
        plant(lambda p: os.link(target, p), prefix + "++hardlink.txt")
        plant(lambda p: open(p, "wb").write(b"late copy\r\n"), prefix + "++procmon.pml")
        time.sleep(0.02)
    log("stopped lingering " + prefix)
