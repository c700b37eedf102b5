#!/usr/bin/env bash
# The FTP server of the tests and the demo (scripts/lib/ftpserver.py) as the guest's account sees it:
# it may fetch and list, create new files and overwrite its own uploads, and nothing else. The
# operator's tool and the worker's copies can be neither overwritten nor deleted, renamed or appended to.
#
#   ftp_account_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
# shellcheck source=../../scripts/lib/services.sh
source "$source_dir/scripts/lib/services.sh"
work=$(mktemp -d /tmp/sandock-ftp-account.XXXXXX)
export SANDOCK_RUN_PIDS=$work/pids
trap 'sandock_stop_all; rm -rf "$work"' EXIT
mkdir -p "$work/exchange"
printf 'operator tool\n' >"$work/exchange/tool.exe"
printf 'profile copy\n' >"$work/exchange/sandock.pref"
echo "guest-secret" | sandock_write_ftp_settings "$work/ftp.settings" guest || exit 1
sandock_start_ftp "$work" "$work/ftp.settings" "$work/exchange" || exit 1

# Each line of the table: expected reply class (2 = done, 5 = refused), what the guest does, the file.
/usr/bin/python3 - "$SANDOCK_FTP_PORT" "$work/exchange" <<'PY'
import ftplib, io, os, sys

port, root = int(sys.argv[1]), sys.argv[2]
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=20)
ftp.login("guest", "guest-secret")
failures = 0


def attempt(expected, what, action):
    global failures
    try:
        action()
        got = "2"
    except ftplib.error_perm as e:
        got = str(e)[:1]
    ok = got == expected
    failures += not ok
    print(("ok   " if ok else "FAIL ") + what + (" (reply class %s)" % got))


def put(name, data):
    return lambda: ftp.storbinary("STOR " + name, io.BytesIO(data))


cases = [
    ("2", "fetch the operator's tool", lambda: ftp.retrbinary("RETR tool.exe", lambda b: None)),
    ("2", "list the directory", lambda: ftp.nlst()),
    ("2", "upload a new result", put("p++procmon.csv", b"first")),
    ("2", "overwrite its own upload", put("p++procmon.csv", b"second")),
    ("5", "overwrite the operator's tool", put("tool.exe", b"guest program")),
    ("5", "overwrite the worker's profile copy", put("sandock.pref", b"forged")),
    ("5", "append to the operator's tool", lambda: ftp.storbinary("APPE tool.exe", io.BytesIO(b"x"))),
    ("5", "delete the operator's tool", lambda: ftp.delete("tool.exe")),
    ("5", "delete its own upload", lambda: ftp.delete("p++procmon.csv")),
    ("5", "rename the operator's tool", lambda: ftp.rename("tool.exe", "old.exe")),
    ("5", "rename its own upload over the tool", lambda: ftp.rename("p++procmon.csv", "tool.exe")),
    ("5", "make a folder", lambda: ftp.mkd("folder")),
]
for expected, what, action in cases:
    attempt(expected, what, action)
ftp.quit()

# A file the worker put in place of an upload (same name, new file) is not the guest's any more.
os.replace(os.path.join(root, "sandock.pref"), os.path.join(root, "p++procmon.csv"))
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", port, timeout=20)
ftp.login("guest", "guest-secret")
attempt("5", "overwrite a file that replaced its upload", put("p++procmon.csv", b"third"))
ftp.quit()

for name, content in (("tool.exe", b"operator tool\n"), ("p++procmon.csv", b"profile copy\n")):
    with open(os.path.join(root, name), "rb") as f:
        data = f.read()
    ok = data == content
    failures += not ok
    print(("ok   " if ok else "FAIL ") + name + " unchanged")
sys.exit(1 if failures else 0)
PY
