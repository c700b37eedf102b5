#!/usr/bin/env bash
# sandock-profile-tool, which the demo and the whole-system test build their profiles with: edits stay in
# their group, other lines keep their bytes, status values go through WriteStatus.
#
#   profile_tool_test.sh TOOL
set -uo pipefail
tool=$1
work=$(mktemp -d /tmp/sandock-profile-tool.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work
p=$work/t.pref
failures=0
check() {
    local what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
# Lines of KEY in GROUP, as "key = value".
in_group() {
    awk -v g="[$2]" -v k="$3" '/^\[/ { cur = $0; next } cur == g && index($0, k " =") == 1' "$1"
}

check "create writes the built-in default" "$tool" create "$p"
check "default: 152 lines, starting with [version]" \
    bash -c "[ \$(wc -l <'$p') -eq 152 ] && [ \"\$(head -n 1 '$p')\" = '[version]' ]"
cp "$p" "$work/default.pref"
check "create leaves an existing profile alone" bash -c "echo changed >>'$p' && '$tool' create '$p' && tail -n 1 '$p' | grep -qx changed"
cp "$work/default.pref" "$p"

"$tool" drop "$p" cpp execute.after
check "drop removes every line of the key in its group" test -z "$(in_group "$p" cpp execute.after)"
check "drop leaves the same key of another group" \
    bash -c "in_group() { $(declare -f in_group | tail -n +2); }; [ -n \"\$(in_group '$p' cpr execute.after)\" ]"
check "drop changes nothing else" \
    bash -c "diff <(grep -v '^execute.after = ' '$work/default.pref') <(grep -v '^execute.after = ' '$p') >/dev/null"
"$tool" drop "$p" cpp execute.before Procmon
check "drop with a text removes only the lines whose value holds it" \
    bash -c "grep -q '^execute.before = start WinDump' '$p' && ! grep -q '^execute.before = .*Procmon' '$p'"
"$tool" add "$p" cpp execute.after "screenshot shot.png"
check "add appends a key line to its group" \
    bash -c "awk '/^\[/ { g = \$0 } \$0 == \"execute.after = screenshot shot.png\" { print g }' '$p' | grep -qx '\[cpp\]'"
"$tool" set "$p" general vmid 'a "quoted" id with blanks'
check "set and get round-trip a value" bash -c "[ \"\$('$tool' get '$p' general vmid)\" = 'a \"quoted\" id with blanks' ]"
check "get of a missing key fails" bash -c "! '$tool' get '$p' general no_such_key 2>/dev/null"
cp "$p" "$work/before-status.pref"
"$tool" status "$p" quit 2
"$tool" status "$p" last "/samples/x.exe"
check "status writes [status] through WriteStatus" \
    bash -c "[ \"\$('$tool' get '$p' status quit)\" = 2 ] && [ \"\$('$tool' get '$p' status last)\" = /samples/x.exe ]"
check "status keeps everything before [status]" \
    bash -c "cmp -s <(sed '/^\[status\]/,\$d' '$work/before-status.pref') <(sed '/^\[status\]/,\$d' '$p')"
check "status refuses an unknown key" bash -c "! '$tool' status '$p' nonsense 1 2>/dev/null"
check "no lock directory is left behind" bash -c "! ls -d '$work'/.sandock/lockfilemod_* '$work'/lockfilemod_* 2>/dev/null | grep -q ."

[ $failures -eq 0 ]
