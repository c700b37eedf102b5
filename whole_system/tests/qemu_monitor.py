#!/usr/bin/python3
# Types commands at QEMU's human monitor on a Unix socket (-monitor unix:SOCKET,server,nowait), as an
# operator does at "(qemu)" when arming a Proband, and prints what each command answered.
#
#   qemu_monitor.py SOCKET COMMAND...
#
# "screen:TEXT" waits until TEXT shows on the guest's text screen (read from the VGA text buffer with
# "pmemsave" into SOCKET.screen), e.g. the firmware's "No bootable device." while it waits. "quit" ends
# the emulator and waits until it has closed the monitor. Every wait is bounded; exit status 1 names
# what did not happen.
import os
import socket
import sys
import time

PROMPT = b"(qemu) "


def fail(text):
    sys.stderr.write("qemu_monitor.py: " + text + "\n")
    sys.exit(1)


def connect(path):
    deadline = time.monotonic() + 30
    while True:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            s.settimeout(120)  # savevm of a large guest takes a while; nothing here waits longer
            return s
        except OSError as e:
            s.close()
            if time.monotonic() > deadline:
                fail("no monitor at %s: %s" % (path, e))
            time.sleep(0.1)


class Monitor:
    def __init__(self, path):
        self.sock = connect(path)
        self.pending = b""
        self.answer()  # the greeting

    def answer(self):
        while PROMPT not in self.pending:
            data = self.sock.recv(4096)
            if not data:
                fail("the monitor closed while a command was answered")
            self.pending += data
        text, _, self.pending = self.pending.partition(PROMPT)
        # The monitor echoes the typed line with cursor movements; the answer follows its line end.
        return text.decode(errors="replace").split("\r\n", 1)[-1].strip()

    def run(self, command):
        self.sock.sendall(command.encode() + b"\n")
        return self.answer()

    def quit(self):
        self.sock.sendall(b"quit\n")
        while self.sock.recv(4096):
            pass


def text_screen(monitor, dump):
    # 80 x 25 cells of character and colour at 0xb8000; a line of the screen is 80 characters.
    answer = monitor.run('pmemsave 0xb8000 4000 "%s"' % dump)
    try:
        with open(dump, "rb") as f:
            cells = f.read()
        os.remove(dump)
    except OSError:
        fail("pmemsave wrote no screen: " + answer)
    return "\n".join(cells[i:i + 160:2].decode("latin-1").rstrip() for i in range(0, len(cells), 160))


def wait_for_screen(monitor, dump, text):
    deadline = time.monotonic() + 120
    while True:
        screen = text_screen(monitor, dump)
        if text in screen:
            return
        if time.monotonic() > deadline:
            fail("%r did not show within 120 s; the screen shows:\n%s" % (text, screen))
        time.sleep(0.2)


def main():
    if len(sys.argv) < 3:
        fail("usage: qemu_monitor.py SOCKET COMMAND...")
    monitor = Monitor(sys.argv[1])
    for command in sys.argv[2:]:
        if command == "quit":
            monitor.quit()
            print("quit: monitor closed")
            return
        if command.startswith("screen:"):
            text = command[len("screen:"):]
            wait_for_screen(monitor, sys.argv[1] + ".screen", text)
            print("screen shows: " + text)
            continue
        print("%s: %s" % (command, monitor.run(command)))


main()
