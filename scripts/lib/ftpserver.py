#!/usr/bin/python3
"""The Researcher's FTP server of the tests and the demo: serves one directory to one account on 127.0.0.1.

The account comes from a settings file (lines "key = value", "#" comments): ftp_user, ftp_password and
ftp_port (0 or missing: a free port is picked). The port actually bound is written to --port-file once
the server listens, so callers never race for a port. The password never appears on a command line or
in the log (the library logs "PASS ******"). With --upload-log, the name of every completed upload is
appended to that file, one per line, in order of arrival.
"""
import argparse
import logging
import os
import signal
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
    authorizer = DummyAuthorizer()
    # Read, list, write, delete, rename: what the agent's client needs in its login directory.
    authorizer.add_user(user, password, root, perm="elrwadf")

    class Handler(FTPHandler):
        def on_file_received(self, file):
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
