#!/usr/bin/python3
"""The Researcher's FTP server of the tests and the demo: serves one directory to one account on 127.0.0.1.

The account comes from a settings file (lines "key = value", "#" comments): ftp_user, ftp_password and
ftp_port (0 or missing: a free port is picked). The port actually bound is written to --port-file once
the server listens, so callers never race for a port. The password never appears on a command line or
in the log (the library logs "PASS ******"). With --upload-log, the name of every completed upload is
appended to that file, one per line, in order of arrival.

Everything that logs in here is the guest, where malware runs. The account may list and fetch, create
new files and overwrite only files it uploaded itself (and that nobody has replaced since); it may not
delete, rename, append to, create folders or change times or modes. The operator's tools, the worker's
profile and sample copies and the results of earlier analyses stay out of its reach.
"""
import argparse
import logging
import os
import signal
import stat
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def read_settings(path):
    settings = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            settings[key.strip().lower()] = value.strip()
    return settings


class ExchangeAuthorizer(DummyAuthorizer):
    """Grants writing ("w") only for a new name or for a file this server received and nobody changed
    since (same device, inode and change time: a reused inode of a new file has another change time)."""

    def __init__(self):
        super().__init__()
        self.own = set()

    @staticmethod
    def identity(path):
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode):
            return None
        return (st.st_dev, st.st_ino, st.st_ctime_ns)

    def received(self, path):
        try:
            ident = self.identity(path)
        except OSError:
            return
        if ident is not None:
            self.own.add(ident)

    def has_perm(self, username, perm, path=None):
        if not super().has_perm(username, perm, path):
            return False
        if perm != "w" or path is None:
            return True
        try:
            ident = self.identity(path)
        except FileNotFoundError:
            return True
        except OSError:
            return False
        return ident is not None and ident in self.own


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--settings", required=True, help="settings file with ftp_user, ftp_password")
    parser.add_argument("--root", required=True, help="exchange directory (the account's login directory)")
    parser.add_argument("--port-file", required=True, help="file that receives the bound port")
    parser.add_argument("--log", help="log file (default: standard error)")
    parser.add_argument("--upload-log", help="file that lists the completed uploads")
    args = parser.parse_args()

    settings = read_settings(args.settings)
    user = settings.get("ftp_user", "")
    password = settings.get("ftp_password", "")
    if not user or not password:
        print("ftpserver: ftp_user and ftp_password must be set in " + args.settings, file=sys.stderr)
        return 2
    try:
        port = int(settings.get("ftp_port", "0") or "0")
    except ValueError:
        port = 0
    root = os.path.realpath(args.root)
    if not os.path.isdir(root):
        print("ftpserver: exchange directory not found: " + root, file=sys.stderr)
        return 2

    logging.basicConfig(filename=args.log, level=logging.INFO,
                        format="%(asctime)s %(message)s")
    authorizer = ExchangeAuthorizer()
    # Change into the login directory, list, fetch, store: all the agent's client does (get and put).
    authorizer.add_user(user, password, root, perm="elrw")

    class Handler(FTPHandler):
        def on_incomplete_file_received(self, file):
            authorizer.received(file)

        def on_file_received(self, file):
            authorizer.received(file)
            if args.upload_log:
                with open(args.upload_log, "a", encoding="utf-8") as f:
                    f.write(os.path.basename(file) + "\n")

    handler = Handler
    handler.authorizer = authorizer
    handler.banner = "Sandock exchange directory"
    handler.passive_ports = None  # the system picks free ports for passive transfers
    server = FTPServer(("127.0.0.1", port), handler)
    server.max_cons = 32

    bound = server.socket.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("%d\n" % bound)
    os.replace(tmp, args.port_file)

    def stop(*_):
        raise KeyboardInterrupt  # ends serve_forever cleanly

    signal.signal(signal.SIGTERM, stop)
    try:
        server.serve_forever(handle_exit=True)
    finally:
        server.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
