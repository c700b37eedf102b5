# shellcheck shell=bash
# What the tests of the example profiles with the real virtualisation (qemu_profile_test.sh,
# libvirt_profile_test.sh) share: their checks, the Researcher scripts that look at the image between
# the VM commands, the watcher that runs the simulated guest while an emulator runs, the bounded worker
# run and the checks of three analyses. Sourced, never run. Expects $src (the source folder), $work (the
# test's folder), $SANDOCK_RUN_PIDS and scripts/lib/services.sh sourced.

# The simulated guest of the worker's tests: one run per start of the emulator.
guest=$src/worker/tests/fake/proband_sim.py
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

# True while process $1 runs (a zombie has ended: only its parent has not collected it yet).
running() { [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)" != Z ]; }
# True while a running process of the emulator holds pid $1.
is_emulator() { running "$1" && [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$emulator" ]; }
# Run-log messages without their time stamps.
messages() { sed 's/^[0-9/]* - [0-9:]* | //' "$1"; }
count_lines() { grep -cxF -- "$2" "$1"; }
# Ends the emulators a test saw start (recorded in its state folders), should one have outlived its
# stop: by their ids, never by name.
end_recorded_emulators() {
    local pid
    for pid in $(cat "$work"/*/state/qemu.pids 2>/dev/null); do
        is_emulator "$pid" && kill -KILL "$pid" 2>/dev/null
    done
}

# The Researcher scripts of the tests, run by the worker's /bin/sh in the exchange directory, written to
# $work. after.sh MD5 IMAGE PIDFILE STATE: the VM has been stopped, the revert has not run yet; it
# records whether the emulator and its pid file are gone and writes bytes into the image. before.sh MD5
# IMAGE STATE: before the VM starts; the armed image holds zeros at 1 MiB.
write_researcher_scripts() {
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
    cat >"$work/before.sh" <<'EOF'
md5=$1 image=$2 state=$3
if qemu-io -f qcow2 -r -c "read -P 0 1M 64k" "$image" >/dev/null 2>>"$state/qemu-io.err"; then
    echo "before $md5: armed" >>"$state/disk.log"
else
    echo "before $md5: bytes of the last analysis" >>"$state/disk.log"
fi
EOF
}

# Starts the simulated guest for every start of the emulator (a pid file naming a new running emulator,
# and the command GUEST_RUNS..., when given, succeeding: a paused VM runs no guest) and ends it once that
# emulator has ended: the guest answers only while the VM runs.
watch_emulator() { # pidfile exchange state [GUEST_RUNS...]
    local pidfile=$1 exchange=$2 state=$3 pid current="" guest_pid="" starts=0
    shift 3
    while :; do
        pid=$(tr -dc 0-9 2>/dev/null <"$pidfile")
        if [ -n "$pid" ] && [ "$pid" != "$current" ] && is_emulator "$pid" && { [ $# -eq 0 ] || "$@"; }; then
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

# Runs the worker on profile $1 (bounded by $3 seconds, then killed) beside the watcher of the state
# folder $2; its exit status goes to $2/worker.status.
run_worker_watched() { # profile-name state limit pidfile exchange [GUEST_RUNS...]
    local name=$1 state=$2 limit=$3 pidfile=$4 exchange=$5 worker watcher started finished i
    shift 5
    watch_emulator "$pidfile" "$exchange" "$state" "$@" &
    watcher=$!
    sandock_track "$watcher"
    started=$(date +%s.%N)
    "$bin/sandock-cpr" "$name" force </dev/null >"$state/worker.out" 2>&1 &
    worker=$!
    sandock_track "$worker"
    for ((i = 0; i < limit * 2; i++)); do
        kill -0 "$worker" 2>/dev/null || break
        sleep 0.5
    done
    if kill -0 "$worker" 2>/dev/null; then
        bad "$name: the worker ends within $limit s (killed)"
        kill -KILL "$worker"
    fi
    wait "$worker"
    echo $? >"$state/worker.status"
    finished=$(date +%s.%N)
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
    awk -v a="$started" -v b="$finished" -v n="$name" 'BEGIN { printf "   (%s: the run took %.1f s)\n", n, b - a }'
}

# The checks of three analyses of the samples site1.url ... site3.url with the real emulator.
check_three_analyses() { # label messages state samples results image pidfile
    local label=$1 m=$2 state=$3 samples=$4 results=$5 image=$6 pidfile=$7 i md5 prefix pid left=0
    check "$label: the worker ends with status 0" [ "$(cat "$state/worker.status")" = 0 ]
    check "$label: three starts, stops and reverts, each once" \
        bash -c "[ $(count_lines "$m" "    Starting VM") -eq 3 ] && [ $(count_lines "$m" "    Stopping VM") -eq 3 ] && [ $(count_lines "$m" "    Reverting VM") -eq 3 ]"
    check "$label: no VM command failed, none was forced, no restart" \
        bash -c "! grep -E 'VM command failed|Force needed|Re-Stopping VM|Emergency break' '$m'"
    check "$label: three analyses zipped" [ "$(count_lines "$m" "    Zipping")" -eq 3 ]
    for i in 1 2 3; do
        md5=$(md5sum <"$samples/site$i.url" | cut -c1-32)
        prefix=$md5++00+URL
        check "$label: site$i.url: results and ready marker filed" \
            bash -c "[ -f '$results/$prefix.zip' ] && [ -f '$results/ready/$prefix++ready.rdy' ]"
        check "$label: site$i.url: the emulator and its pid file were gone after the stop" \
            bash -c "grep -qxF 'after $md5: emulator gone' '$state/disk.log' && ! grep -qxF 'after $md5: pid file left' '$state/disk.log'"
        check "$label: site$i.url: bytes written into the image between stop and revert" \
            grep -qxF "after $md5: written" "$state/disk.log"
    done
    # Each analysis's before-script saw the image armed, the revert of the analysis before having taken
    # away the bytes written after its stop.
    check "$label: before every start the image was armed again (the revert took the bytes away)" \
        bash -c "[ \$(grep -c '^before .*: armed\$' '$state/disk.log') -eq 3 ] && ! grep -q '^before .*: bytes' '$state/disk.log'"
    check "$label: after the last revert the image is armed" \
        qemu-io -f qcow2 -r -c "read -P 0 1M 64k" "$image"
    check "$label: the image is consistent and still holds \"armed\"" \
        bash -c "qemu-img check -q '$image' && qemu-img snapshot -l '$image' | awk '\$2 == \"armed\"' | grep -q ."
    check "$label: three emulator processes ran the guest, one per analysis" \
        bash -c "[ \$(sort -u '$state/qemu.pids' | wc -l) -eq 3 ]"
    check "$label: the guest answered in each (three transfers done)" \
        [ "$(grep -c '^done ' "$state/proband.log" 2>/dev/null)" = 3 ]
    for pid in $(cat "$state/qemu.pids" 2>/dev/null); do running "$pid" && left=1; done
    check "$label: no emulator runs at the end" [ $left -eq 0 ]
    check "$label: the pid file is gone at the end" [ ! -e "$pidfile" ]
}

# The run log and what the Researcher scripts recorded, after a failed check.
show_run() { # run-log state
    echo "--- run log"
    cat "$1"
    echo "--- disk log"
    cat "$2/disk.log" "$2/qemu-io.err" 2>/dev/null
}
