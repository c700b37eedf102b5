#!/usr/bin/env bash
# Times the VM cycle of the plain-QEMU example profile with Debian's QEMU: the three command lines of
# docs/examples/profiles/qemu.pref (start, stop, revert), run one after the other as the worker runs
# them (split at blanks, double quotes kept together, no shell of the worker's own), on a 64 MiB qcow2
# image armed through the monitor while the firmware waits (no operating system).
#
#   bash bench/qemu/cycle_bench.sh [CYCLES] [kvm|tcg]     defaults: 10 cycles, kvm where /dev/kvm is usable
#
# The pid file's folder moves into a temporary folder; with tcg, -enable-kvm becomes -accel tcg. Runs in
# a user and network namespace of its own with the tap device "sandock0" the profile names. Prints each
# cycle and the mean of each step; the figures go into bench/qemu/README.md.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
cycles=${1:-10}
accel=${2:-}
if [ -z "$accel" ]; then
    if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then accel=kvm; else accel=tcg; fi
fi
if [ "${SANDOCK_QEMU_BENCH_INSIDE:-}" = "" ]; then
    SANDOCK_QEMU_BENCH_INSIDE=1 exec unshare --user --map-root-user --net bash "$0" "$cycles" "$accel"
fi
ip link set lo up
ip tuntap add sandock0 mode tap || exit 1

work=$(mktemp -d /tmp/sandock-qemu-bench.XXXXXX)
image=$work/proband.qcow2
arming=""
trap '[ -n "$arming" ] && kill -KILL "$arming" 2>/dev/null; rm -rf "$work"' EXIT

# A command line of the profile as the worker runs it: {equ} is "=", %vmid% the image, the pid file in
# the temporary folder; printed one argument a line.
command_of() { # key
    sed -n "s/^$1 = //p" "$src/docs/examples/profiles/qemu.pref" |
        sed "s/{equ}/=/g; s|%vmid%|$image|g; s|/run/sandock/|$work/|g" |
        { if [ "$accel" = tcg ]; then sed 's/-enable-kvm/-accel tcg/'; else cat; fi } |
        python3 -c 'import shlex, sys; print("\n".join(shlex.split(sys.stdin.read())))'
}
mapfile -t start < <(command_of command_startvm)
mapfile -t stop < <(command_of command_stopvm)
mapfile -t revert < <(command_of command_revertvm)

qemu-img create -q -f qcow2 "$image" 64M
arm=()
for ((i = 0; i < ${#start[@]}; i++)); do
    if [ "${start[i]}" = -loadvm ]; then
        i=$((i + 1))
        continue
    fi
    arm+=("${start[i]}")
done
"${arm[@]}" -monitor "unix:$work/monitor.sock,server,nowait" || exit 1
arming=$(cat "$work/proband.pid")
python3 "$src/whole_system/tests/qemu_monitor.py" "$work/monitor.sock" \
    "screen:Boot failed: not a bootable disk" "savevm armed" quit >/dev/null || exit 1
while [ -e "$work/proband.pid" ]; do sleep 0.1; done
arming=""

now() { date +%s.%N; }
echo "accelerator $accel, $cycles cycles (seconds)"
printf '%5s %8s %8s %8s %8s\n' cycle start stop revert total
: >"$work/times"
for ((c = 1; c <= cycles; c++)); do
    t0=$(now)
    "${start[@]}" 2>/dev/null || { echo "start failed"; exit 1; }
    t1=$(now)
    "${stop[@]}" || { echo "stop failed"; exit 1; }
    t2=$(now)
    "${revert[@]}" || { echo "revert failed"; exit 1; }
    t3=$(now)
    echo "$c $t0 $t1 $t2 $t3" >>"$work/times"
    awk -v c="$c" -v a="$t0" -v b="$t1" -v d="$t2" -v e="$t3" \
        'BEGIN { printf "%5d %8.3f %8.3f %8.3f %8.3f\n", c, b - a, d - b, e - d, e - a }'
done
awk '{ s += $3 - $2; p += $4 - $3; r += $5 - $4; n++ }
     END { printf " mean %8.3f %8.3f %8.3f %8.3f\n", s / n, p / n, r / n, (s + p + r) / n }' "$work/times"
