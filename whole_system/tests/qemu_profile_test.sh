#!/usr/bin/env bash
# Whole-system test of the plain-QEMU example profile with Debian's QEMU. The real worker (sandock-cpr)
# runs docs/examples/profiles/qemu.pref with its three VM commands as shipped, on a small qcow2 image
# armed the way docs/worker.md tells the operator (the monitor's "savevm armed"; no operating system:
# the firmware waiting is enough), while the simulated guest of the worker's tests
# (worker/tests/fake/proband_sim.py) does the agent's side of the exchange directory for as long as the
# emulator runs. Three analyses; the accelerator of the profile (KVM) where /dev/kvm can be used, and
# always once more with the documented replacement of -enable-kvm by -accel tcg.
#
# What the test changes in the profile: the folders (the test's own), the pid file's folder
# (/run/sandock/ becomes a folder of the test), the accelerator as said, and the Researcher scripts: the
# tcpdump after-script goes (the simulated guest sends no capture), and two scripts of the test take its
# place. The one after the stop (it runs between stop and revert) checks that the emulator and its pid
# file are gone and writes bytes into the image with qemu-io; the one before the next start checks that
# the revert took them away (the start's -loadvm would also discard them, so it is checked before it).
#
#   qemu_profile_test.sh SOURCE_DIR BIN_DIR
#
# Runs in a user and network namespace of its own, where it makes the tap device "sandock0" that the
# profile names; exit status 77 (skipped) where none can be made. Every process it starts is ended by
# its id; the temporary directory is removed unless the test fails (it is then named in the output).
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: qemu_profile_test.sh SOURCE_DIR BIN_DIR" >&2
    exit 2
fi
if [ "${SANDOCK_QEMU_TEST_INSIDE:-}" = "" ]; then
    if ! unshare --user --map-root-user --net true 2>/dev/null; then
        echo "skipped: no user and network namespace can be made here (the profile's tap device needs one)"
        exit 77
    fi
    SANDOCK_QEMU_TEST_INSIDE=1 exec unshare --user --map-root-user --net bash "$0" "$@"
fi

src=$1 bin=$2
export SANDOCK_ROOT=$src
# shellcheck source=../../scripts/lib/services.sh
. "$src/scripts/lib/services.sh"
ip link set lo up
if ! ip tuntap add sandock0 mode tap 2>/dev/null; then
    echo "skipped: no tap device can be made in the test's namespace (/dev/net/tun)"
    exit 77
fi
monitor=$src/whole_system/tests/qemu_monitor.py

work=$(mktemp -d /tmp/sandock-qemu-profile.XXXXXX)
SANDOCK_RUN_PIDS=$work/pids
: >"$SANDOCK_RUN_PIDS"
# shellcheck source=vm_profile_lib.sh
. "$src/whole_system/tests/vm_profile_lib.sh"
cleanup() {
    sandock_stop_all
    end_recorded_emulators
    if [ $failures -eq 0 ] && [ "${1:-}" = done ]; then
        rm -rf "$work"
    else
        echo "(test files kept in $work)"
    fi
}
trap 'cleanup; exit 1' INT TERM
export HOME=$work/home
mkdir -p "$HOME/.sandock"
tool=$bin/sandock-profile-tool

write_researcher_scripts

# One run of the example profile: accelerator "kvm" (the profile as shipped) or "tcg".
run_profile() { # accel
    local accel=$1
    local base=$work/$accel
    local exchange=$base/exchange results=$base/results samples=$base/samples vm=$base/vm run=$base/run
    local state=$base/state image=$base/vm/proband.qcow2 pidfile=$base/run/proband.pid
    local name=qemu-$accel.pref
    local profile=$HOME/.sandock/$name
    local key value words w arm_words i
    mkdir -p "$exchange" "$results" "$samples" "$vm" "$run" "$state"
    echo "== $accel: the example profile, its folders in the test's"
    cp "$src/docs/examples/profiles/qemu.pref" "$profile"
    set_key() { "$tool" set "$profile" general "$1" "$2"; }
    set_key ftp_path "$exchange/"
    set_key results_directory "$results/"
    set_key samplesource "$samples/"
    set_key use_timestamp_subfolders 0
    set_key vmid "$image"
    for key in command_startvm command_stopvm command_revertvm; do
        value=$("$tool" get "$profile" general "$key")
        value=${value//\/run\/sandock\//$run/}
        [ "$accel" = tcg ] && value=${value//-enable-kvm/-accel tcg}
        set_key "$key" "$value"
    done
    unset -f set_key
    "$tool" drop "$profile" cpr execute.after tcpdump
    "$tool" add "$profile" cpr execute.before "sh $work/before.sh %md5% $image $state"
    "$tool" add "$profile" cpr execute.after "sh $work/after.sh %md5% $image $pidfile $state"
    for i in 1 2 3; do printf 'http://example.invalid/%s/%d\n' "$accel" "$i" >"$samples/site$i.url"; done

    echo "== $accel: arming a small image through the monitor"
    qemu-img create -q -f qcow2 "$image" 64M || { bad "$accel: qemu-img makes the image"; return; }
    # The start command as the operator arms with it: without -loadvm (there is no state yet), with a
    # monitor to type "savevm armed" at.
    value=$("$tool" get "$profile" general command_startvm | sed 's/{equ}/=/g; s/%vmid%/'"${image//\//\\/}"'/g')
    read -ra words <<<"$value"
    arm_words=()
    for ((i = 0; i < ${#words[@]}; i++)); do
        w=${words[i]}
        if [ "$w" = -loadvm ]; then
            i=$((i + 1))
            continue
        fi
        arm_words+=("$w")
    done
    arm_words+=(-monitor "unix:$vm/monitor.sock,server,nowait")
    if ! "${arm_words[@]}" 2>"$state/arm.err"; then
        cat "$state/arm.err"
        bad "$accel: the emulator starts for arming: ${arm_words[*]}"
        return
    fi
    local arming
    arming=$(cat "$pidfile")
    sandock_track "$arming"
    # No operating system: the state saved is the firmware's once it has found the disk unbootable.
    python3 "$monitor" "$vm/monitor.sock" "screen:Boot failed: not a bootable disk" "savevm armed" "info snapshots" quit \
        >"$state/arm.log" 2>&1
    if ! grep -q "^quit: monitor closed" "$state/arm.log"; then
        cat "$state/arm.log"
        bad "$accel: the monitor saved the state \"armed\" and quit"
        kill -KILL "$arming" 2>/dev/null
        return
    fi
    ok "$accel: the monitor saved the state \"armed\" while the firmware waited, and quit"
    # The emulator removes its pid file as it ends, after it has let go of the image.
    sandock_wait_for 30 test ! -e "$pidfile" || bad "$accel: the arming emulator removes its pid file as it ends"
    check "$accel: qemu-img lists the internal snapshot \"armed\" with its VM state" \
        bash -c "qemu-img snapshot -l '$image' | awk '\$2 == \"armed\" && \$3 != \"0\" { f = 1 } END { exit !f }'"

    # A pid file that names a running process which is no emulator (left by an emulator killed without
    # its clean-up, the number since reused), and a backup that tells the worker its last run ended
    # uncleanly: it stops and reverts the VM before the first analysis. That stop must leave the other
    # process alone.
    sleep 600 &
    local stranger=$!
    sandock_track "$stranger"
    echo "$stranger" >"$pidfile"
    cp "$profile" "$profile.bak"

    echo "== $accel: three analyses with the real emulator"
    run_worker_watched "$name" "$state" 300 "$pidfile" "$exchange"
    local m=$state/messages
    messages "$profile.log" >"$m"
    check "$accel: the worker stopped and reverted the VM after the unclean end" \
        grep -qxF "The last run did not end cleanly: stopping and reverting the VM before the first analysis" "$m"
    check "$accel: that stop left the process of a stale pid file running" running "$stranger"
    check_three_analyses "$accel" "$m" "$state" "$samples" "$results" "$image" "$pidfile"
    kill "$stranger" 2>/dev/null
    [ $failures -eq 0 ] || show_run "$profile.log" "$state"
}

accels=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    accels="kvm tcg"
else
    echo "(no usable /dev/kvm: only the documented -accel tcg replacement runs)"
fi
for accel in $accels; do run_profile "$accel"; done

cleanup done
if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
