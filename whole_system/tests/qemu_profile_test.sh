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
# The simulated guest of the worker's tests: one run per start of the emulator.
guest=$src/worker/tests/fake/proband_sim.py
monitor=$src/whole_system/tests/qemu_monitor.py
emulator=$(readlink -f "$(command -v qemu-system-x86_64)")

failures=0
ok() { printf 'ok   %s\n' "$1"; }
bad() {
    failures=$((failures + 1))
    printf 'FAIL %s\n' "$1"
}
check() { # check "description" command...
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

work=$(mktemp -d /tmp/sandock-qemu-profile.XXXXXX)
SANDOCK_RUN_PIDS=$work/pids
: >"$SANDOCK_RUN_PIDS"
cleanup() {
    sandock_stop_all
    # Emulators the test saw start, should one have outlived its stop: by their ids, never by name.
    local pid
    for pid in $(cat "$work"/*/state/qemu.pids 2>/dev/null); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$emulator" ] && kill -KILL "$pid" 2>/dev/null
    done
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

# True while process $1 runs (a zombie has ended: only its parent has not collected it yet).
running() { [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)" != Z ]; }
# True while a running process of the emulator holds pid $1.
is_emulator() { running "$1" && [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$emulator" ]; }
# Run-log messages without their time stamps.
messages() { sed 's/^[0-9/]* - [0-9:]* | //' "$1"; }
count_lines() { grep -cxF -- "$2" "$1"; }

# The Researcher scripts of the test (run by the worker's /bin/sh in the exchange directory).
# after.sh MD5 IMAGE PIDFILE STATE: the emulator has been stopped, the revert has not run yet.
cat >"$work/after.sh" <<'EOF'
md5=$1 image=$2 pidfile=$3 state=$4
pid=$(tail -n 1 "$state/qemu.pids" 2>/dev/null)
if [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] && [ "$(sed 's/.*) //' "/proc/$pid/stat" | cut -c1)" != Z ]; then
    echo "after $md5: emulator running" >>"$state/disk.log"
else
    echo "after $md5: emulator gone" >>"$state/disk.log"
fi
if [ -e "$pidfile" ]; then echo "after $md5: pid file left" >>"$state/disk.log"; fi
if qemu-io -f qcow2 -c "write -P 0xa5 1M 64k" "$image" >/dev/null 2>>"$state/qemu-io.err" &&
    qemu-io -f qcow2 -r -c "read -P 0xa5 1M 64k" "$image" >/dev/null 2>>"$state/qemu-io.err"; then
    echo "after $md5: written" >>"$state/disk.log"
else
    echo "after $md5: write failed" >>"$state/disk.log"
fi
EOF
# before.sh MD5 IMAGE STATE: before the emulator starts; the armed image holds zeros at 1 MiB.
cat >"$work/before.sh" <<'EOF'
md5=$1 image=$2 state=$3
if qemu-io -f qcow2 -r -c "read -P 0 1M 64k" "$image" >/dev/null 2>>"$state/qemu-io.err"; then
    echo "before $md5: armed" >>"$state/disk.log"
else
    echo "before $md5: bytes of the last analysis" >>"$state/disk.log"
fi
EOF

# Starts the simulated guest for every start of the emulator (a pid file naming a new running emulator)
# and ends it once that emulator has ended: the guest answers only while the VM runs.
watch_emulator() { # pidfile exchange state
    local pidfile=$1 exchange=$2 state=$3 pid current="" guest_pid="" starts=0
    while :; do
        pid=$(cat "$pidfile" 2>/dev/null | tr -dc 0-9)
        if [ -n "$pid" ] && [ "$pid" != "$current" ] && is_emulator "$pid"; then
            current=$pid
            starts=$((starts + 1))
            echo "$pid" >>"$state/qemu.pids"
            echo "$starts" >"$state/starts"
            python3 "$guest" "$exchange" "$state" "$starts" </dev/null >/dev/null 2>&1 &
            guest_pid=$!
            sandock_track "$guest_pid"
        fi
        if [ -n "$current" ] && ! running "$current" && [ -n "$guest_pid" ]; then
            kill -KILL "$guest_pid" 2>/dev/null
            guest_pid=""
        fi
        sleep 0.1
    done
}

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

    watch_emulator "$pidfile" "$exchange" "$state" &
    local watcher=$!
    sandock_track "$watcher"

    echo "== $accel: three analyses with the real emulator"
    local started finished worker status
    started=$(date +%s.%N)
    "$bin/sandock-cpr" "$name" force </dev/null >"$state/worker.out" 2>&1 &
    worker=$!
    sandock_track "$worker"
    for ((i = 0; i < 600; i++)); do
        kill -0 "$worker" 2>/dev/null || break
        sleep 0.5
    done
    if kill -0 "$worker" 2>/dev/null; then
        bad "$accel: the worker ends within 300 s (killed)"
        kill -KILL "$worker"
    fi
    wait "$worker"
    status=$?
    finished=$(date +%s.%N)
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
    awk -v a="$started" -v b="$finished" -v n="$accel" 'BEGIN { printf "   (%s: the run took %.1f s)\n", n, b - a }'

    local log=$profile.log
    messages "$log" >"$state/messages"
    local m=$state/messages
    check "$accel: the worker ends with status 0" [ "$status" -eq 0 ]
    check "$accel: the worker stopped and reverted the VM after the unclean end" \
        grep -qxF "The last run did not end cleanly: stopping and reverting the VM before the first analysis" "$m"
    check "$accel: that stop left the process of a stale pid file running" running "$stranger"
    check "$accel: three starts, stops and reverts, each once" \
        bash -c "[ $(count_lines "$m" "    Starting VM") -eq 3 ] && [ $(count_lines "$m" "    Stopping VM") -eq 3 ] && [ $(count_lines "$m" "    Reverting VM") -eq 3 ]"
    check "$accel: no VM command failed, none was forced, no restart" \
        bash -c "! grep -E 'VM command failed|Force needed|Re-Stopping VM|Emergency break' '$m'"
    check "$accel: three analyses zipped" [ "$(count_lines "$m" "    Zipping")" -eq 3 ]
    local md5 prefix n=0
    for i in 1 2 3; do
        md5=$(md5sum <"$samples/site$i.url" | cut -c1-32)
        prefix=$md5++00+URL
        check "$accel: site$i.url: results and ready marker filed" \
            bash -c "[ -f '$results/$prefix.zip' ] && [ -f '$results/ready/$prefix++ready.rdy' ]"
        check "$accel: site$i.url: the emulator and its pid file were gone after the stop" \
            bash -c "grep -qxF 'after $md5: emulator gone' '$state/disk.log' && ! grep -qxF 'after $md5: pid file left' '$state/disk.log'"
        check "$accel: site$i.url: bytes written into the image between stop and revert" \
            grep -qxF "after $md5: written" "$state/disk.log"
    done
    # Each analysis's before-script saw the image as armed: after the unclean-end revert, then after the
    # revert of the analysis before, which had the bytes written.
    check "$accel: before every start the image was armed again (the revert took the bytes away)" \
        bash -c "[ \$(grep -c '^before .*: armed\$' '$state/disk.log') -eq 3 ] && ! grep -q '^before .*: bytes' '$state/disk.log'"
    check "$accel: after the last revert the image is armed" \
        qemu-io -f qcow2 -r -c "read -P 0 1M 64k" "$image"
    check "$accel: the image is consistent and still holds \"armed\"" \
        bash -c "qemu-img check -q '$image' && qemu-img snapshot -l '$image' | awk '\$2 == \"armed\"' | grep -q ."
    # The emulators: three, each seen running with the pid file naming it while its guest answered, all
    # ended now; the pid file is gone.
    check "$accel: three emulator processes, one per analysis" \
        bash -c "[ \$(sort -u '$state/qemu.pids' | wc -l) -eq 3 ]"
    check "$accel: the guest answered in each (three transfers done)" \
        [ "$(grep -c '^done ' "$state/proband.log" 2>/dev/null)" -eq 3 ]
    local pid left=0
    for pid in $(cat "$state/qemu.pids" 2>/dev/null); do running "$pid" && left=1; done
    check "$accel: no emulator runs at the end" [ $left -eq 0 ]
    check "$accel: the pid file is gone at the end" [ ! -e "$pidfile" ]
    kill "$stranger" 2>/dev/null
    if [ $failures -ne 0 ]; then
        echo "--- run log"
        cat "$log"
        echo "--- disk log"
        cat "$state/disk.log" 2>/dev/null
        cat "$state/qemu-io.err" 2>/dev/null
    fi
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
