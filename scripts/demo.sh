#!/usr/bin/env bash
# Sandock demo: a whole analysis on this machine, on built-in defaults.
#
#   bash scripts/demo.sh [--probands N]
#
# Installs what it needs (Debian packages), builds the Linux programs and the Windows agent, then plays
# both sides of an analysis: the Researcher (the real worker sandock-cpr with a profile made from the
# built-in default) and the Proband (the real agent sandock_cpp.exe under Wine, armed by typing its FTP
# password and pressing GO, reached through a real FTP server on 127.0.0.1). The worker captures the
# guest's network on the host side (tcpdump on a veth pair of the demo's own namespaces, where a small
# DNS responder answers the guest). It analyses three harmless demo samples, runs postsandock (with the
# risk plug-in and the YARA plug-in over the example rules of docs/examples/yara/) over the results and
# over a synthetic example result set, writes the
# HTML/JSON report of the run (sandock-report) and prints its path, and tells
# where everything is. Everything lives in the demo directory (build-demo/ in the repository, or
# SANDOCK_DEMO_DIR); your own ~/.sandock is never touched. Every process the demo starts is ended.
#
# The demo settings (FTP account, port) are in <demo directory>/demo.conf, created on the first run.
#
# With --probands N (2 to 4) the demo runs N Probands at once, as one host with N virtual machines:
# each emulated guest with its worker, its FTP server and account in a network namespace of its own
# (where namespaces are available), N profiles with their own instance_port, vmid and ftp_path, one
# sample folder and one SQLite sample queue, so the samples are split between the workers and each is
# analysed once. It ends by telling which worker analysed which sample.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export SANDOCK_ROOT=$root
demo=${SANDOCK_DEMO_DIR:-$root/build-demo}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
note() { printf '   %s\n' "$*"; }
die() {
    printf '\ndemo: %s\n' "$*" >&2
    exit 1
}

max_probands=4
usage() {
    echo "usage: bash scripts/demo.sh [--probands N]   (N: Probands analysing at once, 1 to $max_probands; default 1)"
}

# ------------------------------------------------------------------------------------------------------
# Stage 1 (in the host's network): packages and builds.
# ------------------------------------------------------------------------------------------------------
if [ "${1:-}" != "--inside" ]; then
    probands=1
    while [ $# -gt 0 ]; do
        case $1 in
            --probands)
                [ $# -ge 2 ] || { usage >&2; exit 2; }
                probands=$2
                shift 2
                ;;
            -h | --help)
                usage
                exit 0
                ;;
            *)
                usage >&2
                exit 2
                ;;
        esac
    done
    case $probands in
        [1-9]) [ "$probands" -le $max_probands ] ;;
        *) false ;;
    esac || {
        echo "demo: --probands takes a number from 1 to $max_probands, not \"$probands\"" >&2
        usage >&2
        exit 2
    }
    case $root$demo in
        *[[:space:]]*) die "the repository and demo paths must not contain blanks (VM command lines split at blanks)" ;;
    esac
    say "Installing what the demo needs (Debian packages in scripts/packages/)"
    bash "$root/scripts/install-deps.sh"

    say "Building the Windows agent and its FTP client (MinGW-w64)"
    cd "$root"
    cmake --preset mingw64 >/dev/null
    cmake --build build-mingw64 -j "$jobs" --target sandock_cpp ftp >"$root/build-mingw64/demo-build.log" 2>&1 ||
        { tail -n 30 "$root/build-mingw64/demo-build.log"; die "Windows build failed"; }
    note "build-mingw64/bin/sandock_cpp.exe (tools sleep.exe, minimize.exe, screenshot.exe embedded)"

    say "Building the Linux programs"
    cmake --preset default >/dev/null
    targets=(sandock-cpr postsandock sandock-report velmorpsp yarapsp sandock-profile-tool demo-samples)
    [ "$probands" -eq 1 ] || targets+=(sandock-submit sandock-queue sandock-web)
    cmake --build build -j "$jobs" --target "${targets[@]}" \
        >"$root/build/demo-build.log" 2>&1 ||
        { tail -n 30 "$root/build/demo-build.log"; die "Linux build failed"; }
    note "build/bin/: sandock-cpr, postsandock, sandock-report, velmorpsp, yarapsp; demo samples in build/demo-samples/"

    mkdir -p "$demo"
    # The analysis runs in a network namespace of its own: the guest and the worker see only the
    # loopback interface, so nothing a sample does leaves this machine, the worker's online check finds
    # the Researcher offline, and the worker's instance port cannot clash with anything outside. The
    # mount namespace lets the guest's resolver point at the demo's own DNS responder. Root needs no user
    # namespace; anyone else keeps their own user id in one, with its capabilities (tcpdump started as
    # root would drop to its own user, which such a namespace cannot switch to).
    if [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
        exec unshare --net --mount bash "$0" --inside netns "$probands"
    fi
    if unshare --user --map-current-user --keep-caps --net --mount true 2>/dev/null; then
        exec unshare --user --map-current-user --keep-caps --net --mount bash "$0" --inside netns "$probands"
    fi
    note "(no network namespace available here: running in the host's network, with the worker forced)"
    exec bash "$0" --inside host "$probands"
fi

# ------------------------------------------------------------------------------------------------------
# Stage 2 (in the network namespace, when there is one): the analysis.
# ------------------------------------------------------------------------------------------------------
mode=${2:-host}
probands=${3:-1}
# shellcheck source=proband/lib.sh
. "$root/scripts/proband/lib.sh"
if [ "$mode" = netns ]; then
    ip link set lo up
else
    # Offline at once: the worker's online check probes a closed local port instead of the Internet.
    export SANDOCK_PROBE_HOST=127.0.0.1:9
fi

bin=$root/build/bin
winbin=${SANDOCK_WIN_BIN_DIR:-$root/build-mingw64/bin}
run=$demo/run
home=$demo/home
exchange=$demo/exchange
results=$demo/results
samples=$demo/samples
proband=$demo/proband
settings=$demo/demo.conf
profile=$home/.sandock/demo.pref

# A fresh analysis every time: results of an earlier demo would make the worker skip every sample
# ("Already done"). Only demo.conf is kept.
rm -rf "$run" "$home" "$exchange" "$results" "$samples" "$demo/examples" "$demo/reports"
mkdir -p "$run" "$home" "$exchange" "$results" "$samples"
SANDOCK_RUN_PIDS=$run/pids
: >"$SANDOCK_RUN_PIDS"

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    [ -n "${capture_if:-}" ] && ip link del "$capture_if" >/dev/null 2>&1
    [ -f "$proband/proband.conf" ] && bash "$root/scripts/proband/stop.sh" "$proband" >/dev/null 2>&1
    for p in "$proband"-*/; do
        [ -f "$p/proband.conf" ] && bash "$root/scripts/proband/stop.sh" "$p" >/dev/null 2>&1
    done
    sandock_stop_all
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ ! -f "$settings" ]; then
    pw=$(head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)
    umask 077
    cat >"$settings" <<EOF
# Settings of the Sandock demo. The FTP account is the one the agent logs in with: the password is typed
# into the agent's window at every start of the emulated Proband, as on a real guest.
ftp_user = sandock
ftp_password = $pw
# 0: a free port is picked for every run.
ftp_port = 0
EOF
    umask 022
fi
chmod 600 "$settings"

# The VM network: a network namespace held by a sleeping process ($vmnet), ended with the demo.
start_vm_network() {
    unshare --net sleep 100000 </dev/null >/dev/null 2>&1 &
    vmnet=$!
    sandock_track $vmnet
    own_net=$(readlink /proc/self/ns/net)
    sandock_wait_for 10 sh -c '[ "$(readlink "/proc/$1/ns/net")" != "$2" ]' - "$vmnet" "$own_net" ||
        die "the VM network's namespace did not come up"
}

if [ "$probands" -gt 1 ]; then
    # shellcheck source=demo-probands.sh
    . "$root/scripts/demo-probands.sh"
    exit 0
fi

say "Starting the Researcher's services"
sandock_start_xvfb "$run"
note "Xvfb (the guest's screen) on display $DISPLAY"
sandock_start_ftp "$run" "$settings" "$exchange"
note "FTP server (pyftpdlib) on 127.0.0.1:$SANDOCK_FTP_PORT, login directory $exchange"

# The VM's network. A real guest sits behind a host-only adapter, a bridge or a tap device of the
# Researcher; here a veth pair joins this namespace (worker, FTP server and the emulated guest) to a
# second namespace holding the network's DNS responder, which answers names of the reserved ".test"
# domain. The guest's resolver asks that responder; the worker captures on this end of the pair
# (capture_interface), out of the guest's reach.
capture_if=""
if [ "$mode" = netns ]; then
    say "Setting up the VM network (veth pair, DNS responder, host-side capture)"
    start_vm_network
    if ip link add sdk-vm type veth peer name sdk-dns &&
        ip link set sdk-dns netns "$vmnet" &&
        ip addr add 10.213.0.2/24 dev sdk-vm && ip link set sdk-vm up &&
        nsenter -t "$vmnet" -n ip addr add 10.213.0.1/24 dev sdk-dns &&
        nsenter -t "$vmnet" -n ip link set sdk-dns up &&
        nsenter -t "$vmnet" -n ip link set lo up; then
        nsenter -t "$vmnet" -n python3 "$root/scripts/lib/dns_responder.py" 10.213.0.1 </dev/null \
            >"$run/dns.log" 2>&1 &
        sandock_track $!
        printf 'nameserver 10.213.0.1\noptions timeout:2 attempts:2\n' >"$run/resolv.conf"
        if mount --bind "$run/resolv.conf" /etc/resolv.conf; then
            capture_if=sdk-vm
            note "sdk-vm (10.213.0.2, captured by the worker) <-> sdk-dns (10.213.0.1, DNS responder)"
        else
            note "(the guest's resolver cannot be pointed at the demo network here: no capture)"
        fi
    else
        note "(no veth pair possible here: the analysis runs without a host-side capture)"
    fi
fi

say "Preparing the Proband (Wine prefix = the VM's snapshot)"
bash "$root/scripts/proband/prepare.sh" "$proband" --agent "$winbin/sandock_cpp.exe" \
    --ftp-client "$winbin/ftp.exe" --findctl "$root/build/proband/findctl.exe" \
    --server "127.0.0.1 $SANDOCK_FTP_PORT" --user "$(conf_get "$settings" ftp_user)" \
    --settings "$settings" --display "$DISPLAY" >"$run/prepare.log" 2>&1 ||
    { tail -n 20 "$run/prepare.log"; die "could not prepare the Proband"; }
note "agent settings: server \"127.0.0.1 $SANDOCK_FTP_PORT\", user \"$(conf_get "$settings" ftp_user)\""

say "Creating the demo profile from the built-in default"
export HOME=$home
sandock_make_profile "$bin/sandock-profile-tool" "$profile" "$exchange" "$results" "$samples/" "$proband"
[ -z "$capture_if" ] || "$bin/sandock-profile-tool" set "$profile" general capture_interface "$capture_if"
note "$profile"
note "changed from the default: paths, VM commands (scripts/proband/), shorter time-outs, no killall,"
note "no Process Monitor / WinDump (they cannot run here); results: screenshot.png and the file the"
note "demo program drops ([dropped.txt], packed into the zip); Researcher after-script: md5sum list"
[ -z "$capture_if" ] || note "capture_interface = $capture_if: the worker captures the guest's network with tcpdump"

cp "$root/build/demo-samples/"* "$samples/"
say "Samples"
(cd "$samples" && for f in *; do printf '   %-18s %s\n' "$f" "$(file -b "$f" | cut -c1-70)"; done)

say "Running the analysis: sandock-cpr demo.pref force (its run log, live)"
start=$SECONDS
: >"$profile.log"
"$bin/sandock-cpr" demo.pref force </dev/null >/dev/null 2>&1 &
worker=$!
sandock_track $worker
tail -n +1 -f --pid=$worker "$profile.log" | sed -u 's/^/   | /' &
tailer=$!
wait $worker || true
sleep 1
kill $tailer 2>/dev/null || true
wait $tailer 2>/dev/null || true
note "(analysis took $((SECONDS - start)) s)"

folder=$(dirname "$(find "$results" -name _analysis_.txt | head -n 1)")
[ -d "$folder" ] || die "no result folder was written (see the run log above)"
say "Result folder: $folder"
(cd "$folder" && ls -l | sed 's/^/   /')
for z in "$folder"/*.zip; do
    [ -f "$z" ] || continue
    note ""
    note "$(basename "$z"):"
    unzip -Z1 "$z" | sed 's/^/     /'
done

# The YARA plug-in's rules: the example set of this repository.
export SANDOCK_YARA_RULES=$root/docs/examples/yara
say "postsandock over the result folder"
note "(velmorpsp reads the host capture's listing, hostcapture.txt: the names the guest resolved;"
note " yarapsp scans the samples and results with the example rules of docs/examples/yara/)"
"$bin/postsandock" "$folder/" | sed 's/^/   /'

say "postsandock over the synthetic example result set (docs/examples/, made up for illustration)"
cp -r "$root/docs/examples" "$demo/examples"
"$bin/postsandock" "$demo/examples/" | sed 's/^/   /'

say "sandock-report: the HTML page and JSON data of the run"
reports=$demo/reports
rm -rf "$reports"
"$bin/sandock-report" "$folder/" -o "$reports/run" | sed 's/^/   /' || die "sandock-report failed"
"$bin/sandock-report" "$demo/examples/" -o "$reports/examples" | sed 's/^/   /' || die "sandock-report failed"
report=$reports/run/report.html
if [ -x /usr/bin/chromium ]; then
    # The picture the README shows, taken the same way: headless Chromium over the run's report.
    bash "$root/scripts/report-screenshot.sh" "$folder" "$reports/report.png" 1280x1000 "$bin" | sed 's/^/   /' ||
        note "(no picture of the report: see the message above)"
fi

shots=$(find "$folder" -name '*++screenshot.png' | sort)
say "Where things are"
note "results:     $folder"
note "ready marks: $results/ready/"
note "run log:     $profile.log"
note "report:      $report  (open it in a browser; examples: $reports/examples/report.html)"
[ -f "$reports/report.png" ] && note "its picture: $reports/report.png"
for s in $shots; do note "screenshot:  $s"; done
note "profile:     $profile"
note "Proband:     $proband/proband.log (start/stop/revert), prefix in $proband/prefix"
note "settings:    $settings"
note ""
note "docs/demo.md explains the output and how to move from this demo to a real VirtualBox guest."
