#!/usr/bin/env bash
# Whole-system test of the libvirt example profile with Debian's libvirt and QEMU. A session daemon of
# the test's own (libvirtd, qemu:///session, QEMU without KVM) holds a domain on a small qcow2 image,
# armed the way docs/operations.md tells it (a snapshot "armed" taken while the guest runs; no operating
# system: the firmware, having found no bootable disk, is the armed state). The real worker
# (sandock-cpr) runs docs/examples/profiles/libvirt-kvm.pref with its three virsh commands as shipped
# but for the connection (qemu:///session instead of qemu:///system), while the simulated guest of the
# worker's tests does the agent's side of the exchange directory whenever the domain runs. Three
# analyses, checked as qemu_profile_test.sh checks the plain-QEMU profile (vm_profile_lib.sh); the
# domain is shut off at the end.
#
#   libvirt_profile_test.sh SOURCE_DIR BIN_DIR
#
# Under root it runs as "nobody" (a session daemon belongs to an unprivileged user). The worker holds a
# free instance port of its own and finds itself offline at once. Exit status 77 (skipped) without
# libvirtd or virsh. Every process it starts is ended by its id; the temporary directory is removed
# unless the test fails (it is then named in the output).
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: libvirt_profile_test.sh SOURCE_DIR BIN_DIR" >&2
    exit 2
fi
libvirtd=$(command -v libvirtd || true)
if [ -z "$libvirtd" ] && [ -x /usr/sbin/libvirtd ]; then libvirtd=/usr/sbin/libvirtd; fi
if [ -z "$libvirtd" ] || ! command -v virsh >/dev/null; then
    echo "skipped: libvirtd or virsh is not installed"
    exit 77
fi
if [ "$(id -u)" -eq 0 ]; then
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env bash "$0" "$@"
fi

src=$1 bin=$2
export SANDOCK_ROOT=$src
# shellcheck source=../../scripts/lib/services.sh
. "$src/scripts/lib/services.sh"
work=$(mktemp -d /tmp/sandock-libvirt-profile.XXXXXX)
SANDOCK_RUN_PIDS=$work/pids
: >"$SANDOCK_RUN_PIDS"
# shellcheck source=vm_profile_lib.sh
. "$src/whole_system/tests/vm_profile_lib.sh"

# The session daemon's folders lie in the test's folder, so that nothing of the user's own is touched.
export HOME=$work/home XDG_RUNTIME_DIR=$work/xdg-run XDG_CONFIG_HOME=$work/xdg-config XDG_CACHE_HOME=$work/xdg-cache
mkdir -p "$HOME/.sandock" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export SANDOCK_INSTANCE_PORT
SANDOCK_INSTANCE_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export SANDOCK_PROBE_HOST=127.0.0.1:9
virsh_session() { virsh --connect qemu:///session "$@"; }
domain=proband
daemon=""
cleanup() {
    virsh_session destroy "$domain" >/dev/null 2>&1
    sandock_stop_all
    end_recorded_emulators
    if [ $failures -eq 0 ] && [ "${1:-}" = done ]; then
        rm -rf "$work"
    else
        echo "(test files kept in $work)"
    fi
}
trap 'cleanup; exit 1' INT TERM
tool=$bin/sandock-profile-tool
write_researcher_scripts

base=$work/libvirt
exchange=$base/exchange results=$base/results samples=$base/samples vm=$base/vm state=$base/state
image=$vm/proband.qcow2
# Where libvirt keeps the pid file of the domain's emulator (removed as the domain ends).
pidfile=$XDG_RUNTIME_DIR/libvirt/qemu/run/$domain.pid
mkdir -p "$exchange" "$results" "$samples" "$vm" "$state"

echo "== a session daemon of the test's own"
"$libvirtd" --timeout 0 >"$state/libvirtd.log" 2>&1 &
daemon=$!
sandock_track "$daemon"
if ! sandock_wait_for 60 test -S "$XDG_RUNTIME_DIR/libvirt/libvirt-sock" || ! virsh_session version >/dev/null 2>&1; then
    cat "$state/libvirtd.log"
    bad "libvirtd answers on qemu:///session"
    cleanup
    exit 1
fi

echo "== arming a domain on a small image"
qemu-img create -q -f qcow2 "$image" 64M
# No network device: the domain's network is the operator's (an isolated bridge); QEMU without KVM; a
# VGA card, whose text screen shows what the firmware says.
cat >"$vm/$domain.xml" <<EOF
<domain type='qemu'>
  <name>$domain</name>
  <memory unit='MiB'>2048</memory>
  <os><type arch='x86_64' machine='pc'>hvm</type></os>
  <devices>
    <emulator>$emulator</emulator>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='$image'/>
      <target dev='vda' bus='virtio'/>
    </disk>
    <video><model type='vga'/></video>
  </devices>
</domain>
EOF
# True once the guest's text screen shows $1 (the VGA text buffer, read through the domain's monitor).
screen_shows() {
    virsh_session qemu-monitor-command "$domain" --hmp "pmemsave 0xb8000 4000 \"$vm/screen\"" >/dev/null 2>&1 &&
        python3 -c 'import sys; sys.exit(sys.argv[2] not in open(sys.argv[1], "rb").read()[0::2].decode("latin-1"))' \
            "$vm/screen" "$1"
}
if ! virsh_session define "$vm/$domain.xml" >"$state/arm.log" 2>&1 || ! virsh_session start "$domain" >>"$state/arm.log" 2>&1 ||
    ! sandock_wait_for 120 screen_shows "Boot failed: not a bootable disk" ||
    ! virsh_session snapshot-create-as "$domain" armed >>"$state/arm.log" 2>&1 ||
    ! virsh_session destroy "$domain" >>"$state/arm.log" 2>&1; then
    cat "$state/arm.log" "$state/libvirtd.log"
    bad "the domain is defined, started, armed while the firmware waits, and destroyed"
    cleanup
    exit 1
fi
ok "the domain's snapshot \"armed\" was taken while the guest ran, the domain is shut off"
check "the snapshot is the current one and holds the guest's running state" \
    bash -c "[ \"\$(virsh --connect qemu:///session snapshot-current --name $domain)\" = armed ] &&
             virsh --connect qemu:///session snapshot-info $domain armed | grep -q '^State: *running'"

echo "== the example profile, its folders in the test's, on qemu:///session"
name=libvirt.pref
profile=$HOME/.sandock/$name
cp "$src/docs/examples/profiles/libvirt-kvm.pref" "$profile"
set_key() { "$tool" set "$profile" general "$1" "$2"; }
set_key ftp_path "$exchange/"
set_key results_directory "$results/"
set_key samplesource "$samples/"
set_key use_timestamp_subfolders 0
set_key vmid "$domain"
for key in command_startvm command_stopvm command_revertvm; do
    value=$("$tool" get "$profile" general "$key")
    set_key "$key" "${value//qemu:\/\/\/system/qemu:///session}"
done
"$tool" drop "$profile" cpr execute.after tcpdump
"$tool" add "$profile" cpr execute.before "sh $work/before.sh %md5% $image $state"
"$tool" add "$profile" cpr execute.after "sh $work/after.sh %md5% $image $pidfile $state"
for i in 1 2 3; do printf 'http://example.invalid/libvirt/%d\n' "$i" >"$samples/site$i.url"; done

echo "== three analyses through virsh"
# The revert brings the snapshot back paused before it powers the domain off: no guest runs in a paused
# domain.
domain_runs() { [ "$(virsh --connect qemu:///session domstate "$domain" 2>/dev/null | head -n 1)" = running ]; }
run_worker_watched "$name" "$state" 300 "$pidfile" "$exchange" domain_runs
m=$state/messages
messages "$profile.log" >"$m"
check_three_analyses libvirt "$m" "$state" "$samples" "$results" "$image" "$pidfile"
check "libvirt: the domain is shut off at the end" \
    bash -c "[ \"\$(virsh --connect qemu:///session domstate $domain | head -n 1)\" = 'shut off' ]"
[ $failures -eq 0 ] || show_run "$profile.log" "$state"

cleanup done
if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
