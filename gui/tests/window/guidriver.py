"""Drives a real sandock-gui through the accessibility bus (and xdotool for real input)."""
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pyatspi

GUI = os.environ["SANDOCK_GUI"]
XTOOL = os.environ["SANDOCK_GUI_XTOOL"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_until(predicate, timeout=20.0, what="condition"):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        try:
            last = predicate()
            if last:
                return last
        except Exception as e:  # accessible objects come and go while windows change
            last = e
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


class Gui:
    """One sandock-gui process with a private HOME."""

    def __init__(self, home=None):
        self.tmp = tempfile.mkdtemp(prefix="sandock-gui-window-")
        self.home = home or os.path.join(self.tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        self.dir = os.path.join(self.home, ".sandock")
        self.port = free_port()
        self.exe = GUI
        # START runs the real worker, which the GUI finds beside itself.
        worker = os.path.join(os.path.dirname(GUI), "sandock-cpr")
        assert os.access(worker, os.X_OK), "the worker %s is not built" % worker
        self.proc = None
        self.app = None

    def env(self):
        env = dict(os.environ)
        env.update(
            HOME=self.home,
            SANDOCK_NO_SPLASH="1",
            SANDOCK_INSTANCE_PORT=str(self.port),
            # A closed local port: the online check says offline at once.
            SANDOCK_PROBE_HOST="127.0.0.1:%d" % free_port(),
            GTK_MODULES="gail:atk-bridge",
            NO_AT_BRIDGE="0",
            PATH="/usr/bin:/bin",
        )
        return env

    def start(self):
        self.proc = subprocess.Popen([self.exe], env=self.env(), cwd=self.tmp)
        pid = self.proc.pid

        def find_app():
            if self.proc.poll() is not None:
                raise SystemExit("sandock-gui ended at start-up with status %d" % self.proc.returncode)
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                try:  # applications that ended a moment ago may still be listed
                    a = desktop.getChildAtIndex(i)
                    if a is not None and a.get_process_id() == pid:
                        return a
                except Exception:
                    continue
            return None

        self.app = wait_until(find_app, 60, "the GUI on the accessibility bus")
        wait_until(lambda: self.frame("Sandock 2.1 ["), 30, "the main window")
        return self

    def processes_of_this_home(self):
        """PIDs of processes running with this test's private HOME (the worker the GUI started)."""
        marker = ("HOME=" + self.home).encode() + b"\0"
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if marker in f.read():
                        pids.append(int(entry))
            except OSError:
                continue
        return pids

    def stop(self):
        # The worker is detached from the GUI; end whatever still runs with this HOME, by PID.
        for pid in self.processes_of_this_home():
            if self.proc and pid == self.proc.pid:
                continue
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- finding things -------------------------------------------------------------------------
    def find(self, description):
        return pyatspi.findDescendant(self.app, lambda x: x is not None and x.description == description)

    def frame(self, title_prefix):
        for child in self.app:
            if child is not None and (child.name or "").startswith(title_prefix):
                if child.getState().contains(pyatspi.STATE_SHOWING) or child.getRole() == pyatspi.ROLE_FRAME:
                    return child
        return None

    def title(self):
        for child in self.app:
            if child is not None and child.description == "MainWindow":
                return child.name
        return None

    def dialog(self, text_part):
        """A shown dialog whose labels contain text_part."""
        for child in self.app:
            if child is None or child.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
                continue
            if not child.getState().contains(pyatspi.STATE_SHOWING):
                continue
            label = pyatspi.findDescendant(child, lambda x: x is not None and x.getRole() == pyatspi.ROLE_LABEL
                                           and text_part in (x.name or ""))
            if label is not None:
                return child
        return None

    def answer(self, text_part, button):
        d = wait_until(lambda: self.dialog(text_part), 30, "dialog '%s'" % text_part)
        b = pyatspi.findDescendant(d, lambda x: x is not None and x.getRole() == pyatspi.ROLE_PUSH_BUTTON
                                   and x.name.replace("_", "") == button)
        assert b is not None, "no button %s" % button
        self.press(b)
        wait_until(lambda: self.dialog(text_part) is None, 30, "dialog to close")
        return d

    def list_requester(self):
        for child in self.app:
            if child is not None and child.getRole() == pyatspi.ROLE_FRAME and child.name == "Sandock" \
                    and child.getState().contains(pyatspi.STATE_SHOWING):
                return child
        return None

    # --- acting -----------------------------------------------------------------------------------
    @staticmethod
    def press(acc):
        action = acc.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("click", "press", "activate"):
                action.doAction(i)
                return
        action.doAction(0)

    def click(self, description):
        self.press(self.find(description))

    def menu(self, name):
        self.press(self.find(name))

    def set_text(self, description, text):
        self.find(description).queryEditableText().setTextContents(text)

    def text(self, description):
        t = self.find(description).queryText()
        return t.getText(0, -1)

    def enabled(self, description):
        return self.find(description).getState().contains(pyatspi.STATE_SENSITIVE)

    def log_rows(self):
        table = self.find("MainLog")
        t = table.queryTable()
        return [t.getAccessibleAt(r, 0).name for r in range(t.nRows)]

    # --- files ------------------------------------------------------------------------------------
    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def status(self, key, profile="default.pref"):
        section = False
        for line in self.read(profile).decode().splitlines():
            if line.startswith("["):
                section = line == "[status]"
            elif section and "=" in line:
                k, v = line.split("=", 1)
                if k.strip() == key:
                    return v.strip()
        return None

    def log_messages(self, profile="default.pref"):
        try:
            text = self.read(profile + ".log").decode()
        except FileNotFoundError:
            return []
        return [line.split(" | ", 1)[1] if " | " in line else line for line in text.splitlines()]

    # --- X input ----------------------------------------------------------------------------------
    def xtool(self, *args):
        return subprocess.run([XTOOL, *args], check=True, capture_output=True, text=True).stdout

    def xclick(self, description):
        """A real mouse click in the middle of a control."""
        ext = self.find(description).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = ext.x + ext.width // 2, ext.y + ext.height // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)

    @staticmethod
    def xtype(text):
        subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)

    @staticmethod
    def xkey(*keys):
        subprocess.run(["xdotool", "key", *keys], check=True)


class FakeWorker:
    """A worker as the GUI sees it: the instance port held and the instance file naming the profile."""

    def __init__(self, gui, profile="default.pref"):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", gui.port))
        self.sock.listen(100)
        self.ins = gui.path("sandock-cpr.ins")
        with open(self.ins, "w") as f:
            f.write(profile + "\n")

    def end(self):
        self.sock.close()
        try:
            os.unlink(self.ins)
        except FileNotFoundError:
            pass
