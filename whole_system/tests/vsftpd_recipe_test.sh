#!/usr/bin/env bash
# The operator's vsftpd recipe of docs/operations.md ("The FTP server"), run as written: the vsftpd.conf
# and PAM lines are taken from the page itself (only the listen address and port, the user list, the PAM
# service name and the server's empty directory are changed), the account and the exchange directory are
# made with the page's commands under test names. A real FTP session as the guest's account then checks
# what the page promises, and the worker's user moves the upload away afterwards.
# Needs root (system users, a PAM service) and vsftpd; skipped otherwise.
#
#   vsftpd_recipe_test.sh SOURCE_DIR
set -uo pipefail
doc=$1/docs/operations.md
skip=77
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the vsftpd recipe test makes system users and a PAM service: run it as root"
    exit $skip
fi
vsftpd=/usr/sbin/vsftpd
if [ ! -x $vsftpd ]; then
    echo "SKIP: vsftpd is not installed (scripts/packages/ftp-recipe.txt)"
    exit $skip
fi

tag=t$$
ftp_user=sandock-ftp-$tag
worker=sandock-wrk-$tag
pam=sandock-ftp-recipe-$tag
password=recipe-$RANDOM$RANDOM
work=$(mktemp -d -t sandock-vsftpd-recipe.XXXXXX)
exchange=$work/ftp
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    # A session process of the account may still be ending after its client closed.
    for _ in $(seq 100); do
        pgrep -u "$ftp_user" >/dev/null 2>&1 || break
        sleep 0.1
    done
    for u in "$ftp_user" "$worker"; do
        getent passwd "$u" >/dev/null && userdel -f "$u"
        getent group "$u" >/dev/null && groupdel "$u"
    done
    rm -f "/etc/pam.d/$pam"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
chmod 0755 "$work"

# The block that follows the line naming FILE in the page.
doc_block() {
    awk -v file="$1" 'index($0, "`" file "`") { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' "$doc"
}
conf=$(doc_block /etc/vsftpd.conf)
pam_lines=$(doc_block /etc/pam.d/vsftpd-sandock)
for line in 'listen_address=192.168.57.1' 'userlist_file=/etc/vsftpd.sandock-users' \
    'pam_service_name=vsftpd-sandock'; do
    if ! grep -qxF "$line" <<<"$conf"; then
        echo "FAIL: the page's vsftpd.conf has no line '$line'"
        exit 1
    fi
done
if [ -z "$pam_lines" ]; then
    echo "FAIL: the page has no PAM file"
    exit 1
fi

# The page's commands, with the test's names and directory.
useradd --system --user-group --no-create-home --home-dir "$exchange" --shell /usr/sbin/nologin "$ftp_user" || exit 1
useradd --system --user-group --no-create-home --home-dir "$work" --shell /usr/sbin/nologin "$worker" || exit 1
printf "%s:%s\n" "$ftp_user" "$password" "$worker" "$password" | chpasswd || exit 1
install -d -o "$worker" -g "$ftp_user" -m 3775 "$exchange" || exit 1
printf 'operator tool\n' >"$work/Procmon.exe"
install -o "$worker" -g "$worker" -m 0444 "$work/Procmon.exe" "$exchange/" || exit 1
# What the worker puts there itself: its own file, 0644.
runuser -u "$worker" -- sh -c 'umask 022 && printf "profile copy\n" >"$1/sandock.pref"' sh "$exchange" || exit 1
echo "$ftp_user" >"$work/users"
printf '%s\n' "$pam_lines" >"/etc/pam.d/$pam"
mkdir -m 0755 "$work/empty"

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|^listen_address=.*|listen_address=127.0.0.1\nlisten_port=$port|" \
    -e "s|^userlist_file=.*|userlist_file=$work/users|" \
    -e "s|^pam_service_name=.*|pam_service_name=$pam|" <<<"$conf" >"$work/vsftpd.conf"
echo "secure_chroot_dir=$work/empty" >>"$work/vsftpd.conf"

$vsftpd "$work/vsftpd.conf" 2>"$work/vsftpd.err" &
server_pid=$!

/usr/bin/python3 - "$port" "$ftp_user" "$password" "$worker" "$server_pid" <<'PY' || { cat "$work/vsftpd.err"; exit 1; }
import ftplib, io, os, sys, time

port, user, password, worker, server_pid = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
deadline = time.monotonic() + 60
while True:
    try:
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=30)
        break
    except OSError:
        if time.monotonic() > deadline or not os.path.exists("/proc/%d" % server_pid):
            sys.exit("FAIL: vsftpd does not answer on port %d" % port)
        time.sleep(0.1)
failures = 0


def check(ok, what):
    global failures
    failures += not ok
    print(("ok   " if ok else "FAIL ") + what)


def reply(action):
    """The reply code of an action: 2xx when it worked, else the refusal's code."""
    try:
        action()
        return "2xx"
    except ftplib.error_perm as e:
        return str(e)[:3]


check(reply(lambda: ftp.login(worker, password)) == "530", "another user with a password cannot log in")
ftp.close()
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=30)
ftp.login(user, password)
ftp.set_pasv(False)  # the guest's ftp has active mode only

fetched = []
put = lambda name, data: lambda: ftp.storbinary("STOR " + name, io.BytesIO(data))
cases = [
    ({"2xx"}, "get the tool", lambda: ftp.retrbinary("RETR Procmon.exe", fetched.append)),
    ({"2xx"}, "put a new file", put("p++procmon.csv", b"first")),
    ({"2xx"}, "put over its own upload", put("p++procmon.csv", b"second")),
    ({"550"}, "delete the tool", lambda: ftp.delete("Procmon.exe")),
    ({"550"}, "rename the tool", lambda: ftp.rename("Procmon.exe", "x")),
    ({"553", "550"}, "put over the tool", put("Procmon.exe", b"guest program")),
    ({"550"}, "append to the tool", lambda: ftp.storbinary("APPE Procmon.exe", io.BytesIO(b"x"))),
    ({"550"}, "mkdir", lambda: ftp.mkd("x")),
    ({"550"}, "delete the worker's file", lambda: ftp.delete("sandock.pref")),
    ({"550"}, "rename the worker's file", lambda: ftp.rename("sandock.pref", "x")),
    ({"553", "550"}, "put over the worker's file", put("sandock.pref", b"forged")),
    ({"550"}, "delete its own upload", lambda: ftp.delete("p++procmon.csv")),
    ({"550"}, "cd /etc (chrooted)", lambda: ftp.cwd("/etc")),
    ({"550"}, "get /etc/passwd (chrooted)", lambda: ftp.retrbinary("RETR /etc/passwd", lambda b: None)),
]
for expected, what, action in cases:
    got = reply(action)
    check(got in expected, "%s: %s" % (what, got))
check(b"".join(fetched) == b"operator tool\n", "the fetched tool is the tool")
check(ftp.pwd() == "/", "the exchange directory is the root")
try:
    etc = ftp.nlst("/etc")
except ftplib.error_perm:
    etc = []
check(not any("passwd" in name for name in etc), "/etc cannot be listed (chrooted)")
names = ftp.nlst()
check(sorted(names) == ["Procmon.exe", "p++procmon.csv", "sandock.pref"], "listing: %s" % sorted(names))
ftp.quit()
sys.exit(1 if failures else 0)
PY

# On the disk: nothing of the worker's changed; the upload is the account's, readable by the worker.
status=0
expect() {
    if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: '$2', expected '$3'"; status=1; fi
}
expect "the tool unchanged" "$(cat "$exchange/Procmon.exe")" "operator tool"
expect "the worker's file unchanged" "$(cat "$exchange/sandock.pref")" "profile copy"
expect "the upload's owner and mode" "$(stat -c '%U %a' "$exchange/p++procmon.csv")" "$ftp_user 644"
# The worker (the directory's owner) files the upload into its result folder.
install -d -o "$worker" -g "$worker" -m 0700 "$work/result"
runuser -u "$worker" -- mv "$exchange/p++procmon.csv" "$work/result/"
expect "the worker moved the upload away" "$(ls "$exchange" | tr '\n' ' ')" "Procmon.exe sandock.pref "
expect "the moved upload" "$(runuser -u "$worker" -- cat "$work/result/p++procmon.csv")" "second"
exit $status
