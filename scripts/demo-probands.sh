# shellcheck shell=bash
# The analysis stage of `scripts/demo.sh --probands N`: one host with N virtual machines. Sourced by
# demo.sh (in its network and mount namespace, when there is one) with its paths and helpers set;
# never run on its own.
#
# Proband K (1..N) has a network namespace of its own (with a mount namespace, for its resolver): its
# emulated guest, its worker sandock-cpr and its FTP server (account USER + K, a password made for this
# run) live there, and a veth pair joins it to the VM network's namespace, where a DNS responder on
# 10.213.K.1 answers the guest; the worker captures on its end, sdk-vmK (10.213.K.2). Every Proband has
# its own Xvfb screen. The N profiles share the sample folder and one SQLite sample queue; each worker
# files into a results directory of its own (results/K/).

queue="sqlite:$run/queue.db"
ftp_user=$(conf_get "$settings" ftp_user)

# Runs a command in Proband K's namespaces (or as it is, in the host's network).
in_proband() {  # K, command...
    local k=$1
    shift
    if [ -n "${holder[$k]:-}" ]; then
        nsenter -t "${holder[$k]}" -n -m "$@"
    else
        "$@"
    fi
}

say "Setting up $probands Probands (network namespaces, VM network, screens, FTP accounts)"
declare -a holder display ftp_port capture
vmnet=""
if [ "$mode" = netns ]; then
    start_vm_network
    nsenter -t "$vmnet" -n ip link set lo up
fi
for k in $(seq 1 "$probands"); do
    pdir=$run/proband-$k
    mkdir -p "$pdir" "$exchange/$k" "$results/$k"
    if [ -n "$vmnet" ]; then
        # The namespace holder: its resolver file points at this Proband's DNS responder.
        printf 'nameserver 10.213.%d.1\noptions timeout:2 attempts:2\n' "$k" >"$pdir/resolv.conf"
        unshare --net --mount sh -c 'mount --bind "$1" /etc/resolv.conf && exec sleep 100000' - \
            "$pdir/resolv.conf" </dev/null >"$pdir/netns.log" 2>&1 &
        holder[$k]=$!
        sandock_track "${holder[$k]}"
        sandock_wait_for 10 sh -c '[ "$(cat "/proc/$1/comm" 2>/dev/null)" = sleep ]' - "${holder[$k]}" ||
            die "the network namespace of Proband $k did not come up (see $pdir/netns.log)"
        in_proband "$k" ip link set lo up
        if ip link add "sdk-vm$k" type veth peer name "sdk-dns$k" &&
            ip link set "sdk-vm$k" netns "${holder[$k]}" && ip link set "sdk-dns$k" netns "$vmnet" &&
            in_proband "$k" ip addr add "10.213.$k.2/24" dev "sdk-vm$k" && in_proband "$k" ip link set "sdk-vm$k" up &&
            nsenter -t "$vmnet" -n ip addr add "10.213.$k.1/24" dev "sdk-dns$k" &&
            nsenter -t "$vmnet" -n ip link set "sdk-dns$k" up; then
            nsenter -t "$vmnet" -n python3 "$root/scripts/lib/dns_responder.py" "10.213.$k.1" </dev/null \
                >"$pdir/dns.log" 2>&1 &
            sandock_track $!
            capture[$k]=sdk-vm$k
        else
            note "(no veth pair possible for Proband $k: it runs without a host-side capture)"
        fi
    fi
    sandock_start_xvfb "$pdir"
    display[$k]=$DISPLAY
    # The FTP account of this Proband: its own user and a password made for this run.
    printf '%s\n' "$(head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)" |
        sandock_write_ftp_settings "$pdir/ftp.conf" "$ftp_user$k" || die "could not write $pdir/ftp.conf"
    # The server runs in the Proband's namespace (its loopback, as for one Proband); the lib records its
    # process id for the end of the demo.
    in_proband "$k" env SANDOCK_RUN_PIDS="$SANDOCK_RUN_PIDS" bash -c '. "$1"; sandock_start_ftp "$2" "$3" "$4"' \
        - "$root/scripts/lib/services.sh" "$pdir" "$pdir/ftp.conf" "$exchange/$k" ||
        die "the FTP server of Proband $k did not start (see $pdir/ftpserver.out)"
    ftp_port[$k]=$(tr -d ' \n' <"$pdir/ftp.port")
    note "Proband $k: namespace ${holder[$k]:-(host network)}, screen ${display[$k]}," \
        "FTP 127.0.0.1:${ftp_port[$k]} as $ftp_user$k, capture ${capture[$k]:-none}"
done

say "Preparing the Probands (one Wine prefix each = the VM's snapshot), at once"
declare -a preparing
for k in $(seq 1 "$probands"); do
    bash "$root/scripts/proband/prepare.sh" "$proband-$k" --agent "$winbin/sandock_cpp.exe" \
        --ftp-client "$winbin/ftp.exe" --findctl "$root/build/proband/findctl.exe" \
        --server "127.0.0.1 ${ftp_port[$k]}" --user "$ftp_user$k" --settings "$run/proband-$k/ftp.conf" \
        --display "${display[$k]}" >"$run/proband-$k/prepare.log" 2>&1 &
    preparing[$k]=$!
done
for k in $(seq 1 "$probands"); do
    wait "${preparing[$k]}" || { tail -n 20 "$run/proband-$k/prepare.log"; die "could not prepare Proband $k"; }
done
note "$proband-1 ... $proband-$probands"

say "Creating $probands profiles from the built-in default"
export HOME=$home
for k in $(seq 1 "$probands"); do
    profile=$home/.sandock/proband$k.pref
    sandock_make_profile "$bin/sandock-profile-tool" "$profile" "$exchange/$k" "$results/$k" "$samples/" "$proband-$k"
    "$bin/sandock-profile-tool" set "$profile" general instance_port $((12345 + k))
    "$bin/sandock-profile-tool" set "$profile" general samplequeue "$queue"
    [ -z "${capture[$k]:-}" ] || "$bin/sandock-profile-tool" set "$profile" general capture_interface "${capture[$k]}"
    note "$profile: instance_port $((12345 + k)), vmid $proband-$k, ftp_path $exchange/$k/, results $results/$k/"
done
note "all: samplesource $samples/, samplequeue $queue"

cp "$root/build/demo-samples/"* "$samples/"
# One more web address per Proband beyond the second, so every worker has something to take.
for k in $(seq 3 "$probands"); do
    printf '[InternetShortcut]\r\nURL=http://landing-%d.sandock-demo.test/welcome.html\r\n' "$k" >"$samples/landing-$k.url"
done
say "Samples"
(cd "$samples" && for f in *; do printf '   %-18s %s\n' "$f" "$(file -b "$f" | cut -c1-70)"; done)

say "Running the analysis: $probands workers (sandock-cpr probandK.pref force), their run logs live"
start=$SECONDS
declare -a workers tailers
for k in $(seq 1 "$probands"); do
    : >"$home/.sandock/proband$k.pref.log"
    # nsenter becomes the worker (no function or subshell between): its process id is the worker's.
    ns=()
    [ -z "${holder[$k]:-}" ] || ns=(nsenter -t "${holder[$k]}" -n -m)
    "${ns[@]}" "$bin/sandock-cpr" "proband$k.pref" force </dev/null >/dev/null 2>&1 &
    workers[$k]=$!
    sandock_track "${workers[$k]}"
    tail -n +1 -f --pid="${workers[$k]}" "$home/.sandock/proband$k.pref.log" | sed -u "s/^/   $k | /" &
    tailers[$k]=$!
done
for k in $(seq 1 "$probands"); do wait "${workers[$k]}" || true; done
sleep 1
for k in $(seq 1 "$probands"); do
    kill "${tailers[$k]}" 2>/dev/null || true
    wait "${tailers[$k]}" 2>/dev/null || true
done
note "(analysis took $((SECONDS - start)) s)"

say "Which worker analysed which sample"
declare -A analysed
twice=0
for k in $(seq 1 "$probands"); do
    names=""
    while IFS= read -r path; do
        name=$(basename "$path")
        [ -z "${analysed[$name]:-}" ] || twice=1
        analysed[$name]="${analysed[$name]:-}$k "
        names="$names $name"
    done < <(sed -n 's/^.*| Analysing: *//p' "$home/.sandock/proband$k.pref.log")
    note "worker $k (proband$k.pref):${names:- nothing}"
done
"$bin/sandock-submit" "$queue" --status | sed 's/^/   /' || true
note "ready markers: $(find "$results" -path '*/ready/*' -type f | wc -l) in $results/*/ready/"
[ "$twice" -eq 0 ] || die "a sample was analysed by more than one worker (see above)"

# The usual post-processing, per worker: its result folder of this run, postsandock and the report.
export SANDOCK_YARA_RULES=$root/docs/examples/yara
reports=$demo/reports
rm -rf "$reports"
for k in $(seq 1 "$probands"); do
    folder=$(find "$results/$k" -name _analysis_.txt | head -n 1)
    [ -n "$folder" ] || continue
    folder=$(dirname "$folder")
    say "Worker $k: result folder $folder"
    (cd "$folder" && ls -l | sed 's/^/   /')
    note "postsandock:"
    "$bin/postsandock" "$folder/" | sed 's/^/   /'
    "$bin/sandock-report" "$folder/" -o "$reports/proband$k" | sed 's/^/   /' || die "sandock-report failed"
done

# shellcheck source=demo-web.sh
. "$root/scripts/demo-web.sh"

say "Where things are"
note "results:     $results/K/ for worker K, ready marks in $results/K/ready/"
note "queue:       $queue  (bin/sandock-submit $queue --status)"
note "HTTP API:    sandock-web's log $run/web.log, its token in $run/web.token"
for k in $(seq 1 "$probands"); do
    note "worker $k:    run log $home/.sandock/proband$k.pref.log, Proband $proband-$k/proband.log"
    [ -f "$reports/proband$k/report.html" ] && note "             report $reports/proband$k/report.html"
done
note ""
note "docs/scale-out.md explains running several Probands on one host."
