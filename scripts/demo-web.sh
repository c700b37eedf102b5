# shellcheck shell=bash
# The HTTP API part of `scripts/demo.sh --probands N`, after the analysis: sandock-web on loopback over
# the demo's SQLite queue and worker 1's results tree, a token made with sandock-queue, one of the
# demo's samples submitted over the API with curl (known already: the workers analysed it, so nothing is
# left waiting in the queue), its state and the list of analyses asked for, and the curl lines a user
# can repeat. Sourced by demo-probands.sh with its paths and helpers set; never run on its own.
# sandock-web is tracked like every other process of the demo and ended with it, by its id.

say "The HTTP API: sandock-web on loopback over the demo's queue"
web_samples=$demo/samples-web
mkdir -p "$web_samples"
web_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
web=http://127.0.0.1:$web_port/api/v1
"$bin/sandock-web" "$queue" "$results/1/" --sample-dir "$web_samples" --listen "127.0.0.1:$web_port" \
    </dev/null >"$run/web.log" 2>&1 &
sandock_track $!
sandock_wait_for 15 curl -sf -o /dev/null "$web/health" ||
    { tail -n 5 "$run/web.log"; die "sandock-web did not answer on 127.0.0.1:$web_port (see $run/web.log)"; }
note "sandock-web $queue $results/1/ --listen 127.0.0.1:$web_port  (log: $run/web.log)"

# The token is shown once by sandock-queue; the demo keeps it in a file of its own for the lines below.
(umask 077 && "$bin/sandock-queue" "$queue" token add demo --scope read,submit --expires 1 >"$run/web.token.out") ||
    die "sandock-queue could not make a token"
sed -n 's/^token demo ([a-z,]*): //p' "$run/web.token.out" >"$run/web.token"
rm -f "$run/web.token.out"
[ -s "$run/web.token" ] || die "sandock-queue printed no token"
note "token \"demo\" (read,submit, for a day) made with: sandock-queue $queue token add demo --scope read,submit --expires 1"

web_sample=$(find "$samples" -maxdepth 1 -type f | sort | head -n 1)
auth="Authorization: Bearer $(cat "$run/web.token")"
submitted=$(curl -sS --max-time 30 -H "$auth" -F "file=@$web_sample" "$web/samples") ||
    die "the upload over the API failed"
web_md5=$(printf '%s' "$submitted" | python3 -c 'import json, sys; print(json.load(sys.stdin)["md5"])') ||
    die "the API answered the upload with: $submitted"
note "POST samples ($(basename "$web_sample")): $(printf '%s' "$submitted" | python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin)))')"
state=$(curl -sS --max-time 30 -H "$auth" "$web/samples/$web_md5") || die "GET samples/$web_md5 failed"
note "GET samples/$web_md5:"
printf '%s' "$state" | python3 -m json.tool | sed 's/^/     /'
curl -sSf --max-time 30 -H "$auth" "$web/analyses?limit=3" -o "$run/web.analyses.json" ||
    die "GET analyses failed"
note "GET analyses?limit=3: $(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["analyses"]))' \
    "$run/web.analyses.json") analyses (newest first), in $run/web.analyses.json"

note ""
note "To ask it yourself after the demo (docs/web.md lists every route; the token holds for a day):"
note "  $bin/sandock-web $queue $results/1/ --sample-dir $web_samples --listen 127.0.0.1:$web_port &"
note "  T=\$(cat $run/web.token); H=\"Authorization: Bearer \$T\""
note "  curl -s $web/health"
note "  curl -s -H \"\$H\" $web/me"
note "  curl -s -H \"\$H\" -F file=@$web_sample $web/samples"
note "  curl -s -H \"\$H\" $web/samples/$web_md5"
note "  curl -s -H \"\$H\" '$web/analyses?state=done&limit=10'"
