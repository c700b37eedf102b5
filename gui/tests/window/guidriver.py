"""The window-test harness: drives a real sandock-gui through the accessibility bus, with real X input
(xdotool) and the X helper sandock-gui-xtool. run.sh gives every test module its own Xvfb display, D-Bus
session and runtime directory; every Gui has its own HOME and process.

Every wait here is on state the tests can observe (a window shown or gone, a title, a control's value, a
file's content, pixels on the screen) with a generous deadline, so a busy machine only makes the tests
slower, never wrong."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import pyatspi

GUI = os.environ.get("SANDOCK_GUI", "")
XTOOL = os.environ.get("SANDOCK_GUI_XTOOL", "")
# The colour counter is built next to the X helper.
COLOURS = os.path.join(os.path.dirname(XTOOL), "sandock-gui-colours")

# Deadlines: long enough for a machine whose cores are all busy.
DEADLINE = 60.0
START_DEADLINE = 90.0
# Exit status of a module whose accessibility bus never came up: run.sh runs it once more.
EXIT_BUS_MISSING = 75


class BusMissing(Exception):
    """The accessibility bus did not come up: a fault of the session, not of the program."""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_until(predicate, timeout=DEADLINE, what="condition"):
    """The predicate's first true value; fails naming `what` and the last value seen at the deadline."""
    end = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = predicate()
            if last:
                return last
        except Exception as e:  # accessible objects come and go while windows change
            last = e
        if time.monotonic() >= end:
            raise AssertionError("timed out after %.0f s waiting for %s (last: %r)" % (timeout, what, last))
        time.sleep(0.1)


def never_within(predicate, seconds, what):
    """Fails as soon as the predicate holds within `seconds`. Only for something that must NOT happen and
    that has no later state to wait for (a tooltip of a switched-off setting)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            raise AssertionError("unexpected: " + what)
        time.sleep(0.1)


def showing(acc):
    return acc is not None and acc.getState().contains(pyatspi.STATE_SHOWING)


class Gui:
    """One sandock-gui process with a private HOME.
    env: extra environment (e.g. {"SANDOCK_NO_SPLASH": "0"}); fake_vboxmanage: the body of a shell
    script put on PATH as VBoxManage; wait_main: start() returns only once the main window is there."""

    def __init__(self, home=None, env=None, fake_vboxmanage=None, wait_main=True):
        self.tmp = tempfile.mkdtemp(prefix="sandock-gui-window-")
        self.home = home or os.path.join(self.tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        self.dir = os.path.join(self.home, ".sandock")
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        if fake_vboxmanage is not None:
            path = os.path.join(self.bin, "VBoxManage")
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + fake_vboxmanage)
            os.chmod(path, 0o755)
        self.port = free_port()
        self.exe = GUI
        self.extra_env = env or {}
        self.wait_main = wait_main
        self.log_path = os.path.join(self.tmp, "gui.log")
        # START runs the real worker, which the GUI finds beside itself.
        worker = os.path.join(os.path.dirname(GUI), "sandock-cpr")
        assert os.access(worker, os.X_OK), "the worker %s is not built" % worker
        self.proc = None
        self.app = None
        self.main = None
        self.launched = None
        self._found = {}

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
            PATH=self.bin + ":/usr/bin:/bin",
            LC_ALL="C.UTF-8",
        )
        env.update(self.extra_env)
        return env

    # --- processes --------------------------------------------------------------------------------
    def _launch(self):
        with open(self.log_path, "ab") as log:
            self.launched = time.monotonic()
            self.proc = subprocess.Popen([self.exe], env=self.env(), cwd=self.tmp, stdout=log, stderr=log,
                                         stdin=subprocess.DEVNULL)

    def _find_app(self):
        if self.proc.poll() is not None:
            raise SystemExit("sandock-gui ended at start-up with status %d:\n%s" % (self.proc.returncode,
                                                                                    self.output()))
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            try:  # applications that ended a moment ago may still be listed
                a = desktop.getChildAtIndex(i)
                if a is not None and a.get_process_id() == self.proc.pid:
                    return a
            except Exception:
                continue
        return None

    def start(self):
        # The accessibility bus first: a program that comes up while the bus is still being activated
        # gives up registering.
        try:
            wait_until(lambda: pyatspi.Registry.getDesktop(0) is not None, START_DEADLINE, "the accessibility bus")
        except AssertionError as e:
            raise BusMissing(str(e))
        for attempt in range(2):
            self._launch()
            try:
                self.app = wait_until(self._find_app, START_DEADLINE, "the GUI on the accessibility bus")
                break
            except AssertionError:
                if attempt == 1:
                    raise
                self._end(self.proc)
        if self.wait_main:
            self.main = wait_until(lambda: self.frame("Sandock 2.1 ["), DEADLINE, "the main window")
        return self

    def output(self):
        """The last part of what the GUI wrote to stdout and stderr."""
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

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

    @staticmethod
    def _end(p):
        if p and p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop(self):
        # The worker is detached from the GUI; end whatever still runs with this HOME, by PID.
        for pid in self.processes_of_this_home():
            if self.proc and pid == self.proc.pid:
                continue
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self._end(self.proc)
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- finding things -------------------------------------------------------------------------
    def windows(self):
        return [self.app.getChildAtIndex(i) for i in range(self.app.childCount)]

    def find(self, description, root=None, timeout=DEADLINE):
        """The control whose accessible description is its layout id (e.g. "TypAdd"), once it exists."""
        key = (description, root)
        cached = self._found.get(key)
        if cached is not None:
            return cached

        def search():
            for r in [root] if root is not None else self.windows():
                if r is None:
                    continue
                hit = pyatspi.findDescendant(r, lambda o: o is not None and o.description == description)
                if hit is not None:
                    return hit
            return None
        hit = wait_until(search, timeout, "the control " + description)
        self._found[key] = hit  # controls live as long as their window
        return hit

    @staticmethod
    def find_role(root, role, name=None):
        return pyatspi.findDescendant(
            root, lambda o: o is not None and o.getRole() == role and (name is None or o.name == name))

    @staticmethod
    def find_all(root, predicate):
        return pyatspi.findAllDescendants(root, lambda o: o is not None and predicate(o))

    def frame(self, title_prefix):
        for child in self.windows():
            if child is not None and (child.name or "").startswith(title_prefix):
                if showing(child) or child.getRole() == pyatspi.ROLE_FRAME:
                    return child
        return None

    def window_shown(self, title_prefix):
        return showing(self.frame(title_prefix))

    def title(self):
        for child in self.windows():
            if child is not None and child.description == "MainWindow":
                return child.name
        return None

    def dialog(self, text_part, title=None):
        """A shown message box or dialog whose labels contain text_part (and, for a plain window, whose
        title is `title`); None while there is none."""
        for child in self.windows():
            if child is None:
                continue
            role = child.getRole()
            if role not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT) and not (
                    role == pyatspi.ROLE_FRAME and title is not None and child.name == title):
                continue
            if not showing(child):
                continue
            label = pyatspi.findDescendant(child, lambda x: x is not None and x.getRole() == pyatspi.ROLE_LABEL
                                           and text_part in (x.name or ""))
            if label is not None:
                return child
        return None

    def wait_dialog(self, text_part, title=None):
        return wait_until(lambda: self.dialog(text_part, title), DEADLINE, "the dialog '%s'" % text_part)

    def alert_shown(self):
        return any(w is not None and w.getRole() == pyatspi.ROLE_ALERT and showing(w) for w in self.windows())

    def answer(self, text_part, button, title=None):
        """Waits for the dialog, presses its button and waits until the dialog is gone."""
        d = self.wait_dialog(text_part, title)
        b = wait_until(lambda: pyatspi.findDescendant(d, lambda x: x is not None and x.getRole() ==
                                                      pyatspi.ROLE_PUSH_BUTTON and x.name.replace("_", "") == button),
                       DEADLINE, "the button %s in '%s'" % (button, text_part))
        self.press(b)
        wait_until(lambda: self.dialog(text_part, title) is None, DEADLINE, "the dialog '%s' to close" % text_part)
        return d

    def list_requester(self):
        for child in self.windows():
            if child is not None and child.getRole() == pyatspi.ROLE_FRAME and child.name == "Sandock" \
                    and showing(child):
                return child
        return None

    def pick(self, row_text):
        """Double-clicks the list requester's row whose first column is row_text (e.g. a profile in
        "Open configuration ...") and waits until the requester has closed."""
        req = wait_until(self.list_requester, DEADLINE, "the list requester")
        table = pyatspi.findDescendant(req, lambda a: a is not None and a.name == "ListRequesterList")
        t = table.queryTable()
        for r in range(t.nRows):
            cell = t.getAccessibleAt(r, 0)
            if cell.name == row_text:
                ext = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                self.move_pointer(ext.x + 10, ext.y + ext.height // 2)
                self.xdotool("click", "--repeat", 2, "--delay", 80, 1)
                wait_until(lambda: self.list_requester() is None, DEADLINE, "the list requester to close")
                return
        raise AssertionError("no row %s" % row_text)

    # --- acting -----------------------------------------------------------------------------------
    @staticmethod
    def press(acc):
        """The control's click action, once it takes input: the toolkit refuses the action of a control that
        is disabled or hidden (as it refuses a user's click), e.g. while the configuration window measures
        its controls. (Items of a closed menu are visible but not showing.)"""
        def usable():
            st = acc.getState()
            return st.contains(pyatspi.STATE_SENSITIVE) and st.contains(pyatspi.STATE_VISIBLE)
        wait_until(usable, DEADLINE, "'%s' enabled and visible" % (acc.description or acc.name))
        action = acc.queryAction()
        index = 0
        for i in range(action.nActions):
            if action.getName(i) in ("click", "press", "activate", "toggle"):
                index = i
                break
        assert action.doAction(index), "'%s' refused its action" % (acc.description or acc.name)

    def click(self, description):
        self.press(self.find(description))

    def menu(self, name):
        """A menu item by its layout id (e.g. "MenuSave")."""
        self.press(self.find(name))

    def menu_path(self, menu_name, item_name):
        """A menu item by the names the user sees (e.g. "Help", "About ...")."""
        bar = self.find_role(self.main, pyatspi.ROLE_MENU_BAR)
        menu = self.find_role(bar, pyatspi.ROLE_MENU, menu_name)
        item = wait_until(lambda: self.find_role(menu, pyatspi.ROLE_MENU_ITEM, item_name), DEADLINE,
                          "the menu item " + item_name)
        self.press(item)

    def select_tab(self, window, name):
        """Selects a page of the window's tab list and waits until it is the selected page."""
        tabs = self.find_role(window, pyatspi.ROLE_PAGE_TAB_LIST)
        names = [tabs.getChildAtIndex(i).name for i in range(tabs.childCount)]
        index = names.index(name)
        selection = tabs.querySelection()
        selection.selectChild(index)
        wait_until(lambda: selection.isChildSelected(index), DEADLINE, "the tab " + name)

    @staticmethod
    def inner_text(obj):
        """The text object itself (editors are text views inside a scroll pane)."""
        if obj.getRole() == pyatspi.ROLE_SCROLL_PANE:
            inner = Gui.find_role(obj, pyatspi.ROLE_TEXT)
            if inner is not None:
                return inner
        return obj

    def _control(self, control):
        return self.find(control) if isinstance(control, str) else control

    def set_text(self, control, text):
        self.inner_text(self._control(control)).queryEditableText().setTextContents(text)

    def text(self, control):
        t = self.inner_text(self._control(control)).queryText()
        return t.getText(0, t.characterCount)

    def enabled(self, control):
        return self._control(control).getState().contains(pyatspi.STATE_SENSITIVE)

    def log_rows(self):
        table = self.find("MainLog")
        t = table.queryTable()
        return [t.getAccessibleAt(r, 0).name for r in range(t.nRows)]

    @staticmethod
    def extents(obj):
        e = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    # --- files ------------------------------------------------------------------------------------
    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def profile(self, name="default.pref"):
        return self.read(name).decode()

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

    # --- X: input, pictures, close box ------------------------------------------------------------
    def xtool(self, *args):
        r = subprocess.run([XTOOL, *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError("sandock-gui-xtool %s failed: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def close_request(self, title):
        """The close box of a window, sent the way a window manager sends it."""
        self.xtool("close", title)

    def shot(self, path, title=""):
        self.xtool("shot", path, *([title] if title else []))

    @staticmethod
    def xdotool(*args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, stdout=subprocess.DEVNULL)

    def click_at(self, obj, double=False, within=None):
        """A real mouse click (or double click) in the middle of an object, or of its part inside `within`
        (a wide list cell)."""
        x, y, w, h = self.extents(obj)
        if within is not None:
            wx, wy, ww, wh = self.extents(within)
            right, bottom = min(x + w, wx + ww), min(y + h, wy + wh)
            x, y = max(x, wx), max(y, wy)
            w, h = right - x, bottom - y
        self.move_pointer(x + w // 2, y + h // 2)
        self.xdotool("click", "--repeat", 2 if double else 1, "--delay", 80, 1)

    def xclick(self, description):
        """A real mouse click in the middle of a control."""
        self.click_at(self.find(description))

    def xtype(self, text):
        self.xdotool("type", "--delay", 30, text)

    def xkey(self, *keys):
        self.xdotool("key", *keys)

    def hover(self, obj):
        """The pointer comes from outside onto the middle of the object and moves on it."""
        x, y, w, h = self.extents(obj)
        self.move_pointer(5, 5)
        self.move_pointer(x + w // 2, y + h // 2)
        self.move_pointer(x + w // 2 + 1, y + h // 2 + 1)

    @staticmethod
    def pointer():
        out = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values.get("X", -1)), int(values.get("Y", -1))

    def move_pointer(self, x, y):
        """Moves the pointer and waits until it is there. (xdotool's own --sync waits some 15 s when the
        pointer is already at the place.)"""
        if self.pointer() == (x, y):
            return
        self.xdotool("mousemove", x, y)
        wait_until(lambda: self.pointer() == (x, y), DEADLINE, "the pointer at %d,%d" % (x, y))

    @staticmethod
    def window_id(title_prefix):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title_prefix],
                             capture_output=True, text=True).stdout.split()
        assert out, "no X window " + title_prefix
        return out[0]

    @staticmethod
    def visible_windows():
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".*"], capture_output=True,
                              text=True).stdout.split()

    def tooltip_shown(self):
        for wid in self.visible_windows():
            prop = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True,
                                  text=True).stdout
            if "_NET_WM_WINDOW_TYPE_TOOLTIP" in prop:
                return True
        return False

    def size_hints(self, title_prefix):
        """The window's WM_NORMAL_HINTS as xprop tells them."""
        return subprocess.run(["xprop", "-id", self.window_id(title_prefix), "WM_NORMAL_HINTS"],
                              capture_output=True, text=True).stdout

    def wait_config_measured(self):
        """The configuration window measures its controls once after it is first shown, with its tabs
        disabled (clicks there are refused meanwhile) and its size fixed; it takes sizes up to
        2000 x 2000 only when that is done."""
        wait_until(lambda: "maximum size: 2000 by 2000" in self.size_hints("SANDOCK - Configuration"),
                   DEADLINE, "the configuration window measured")

    def count_colours(self, path, x, y, w, h):
        """(red, green, white, dark) pixel counts of a rectangle of a PNG."""
        out = subprocess.run([COLOURS, path, str(x), str(y), str(w), str(h)], capture_output=True, text=True,
                             check=True).stdout.split()
        return tuple(int(v) for v in out)

    def colours(self, window_title, window, control):
        """(red, green, white, dark) pixel counts of a control, from a fresh picture of its window."""
        path = os.path.join(self.tmp, "shot-%d.png" % time.time_ns())
        self.shot(path, window_title)
        wx, wy, _, _ = self.extents(window)
        x, y, w, h = self.extents(control)
        try:
            return self.count_colours(path, x - wx, y - wy, w, h)
        finally:
            os.unlink(path)

    def steady_shot(self, path, title=""):
        """A picture taken once two pictures in a row are the same (everything drawn)."""
        previous = [None]

        def same():
            self.shot(path, title)
            with open(path, "rb") as f:
                data = f.read()
            hit = data == previous[0]
            previous[0] = data
            return hit
        wait_until(same, DEADLINE, "a steady picture of '%s'" % (title or "the screen"))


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


class GuiTestCase(unittest.TestCase):
    """Starts a Gui before each test (options from gui_options()) and ends it afterwards; the GUI's own
    output is printed when the test failed."""

    def gui_options(self):
        return {}

    def setUp(self):
        self.gui = Gui(**self.gui_options())
        self.addCleanup(self.gui.stop)
        self.addCleanup(self._tell_output)
        self.gui.start()

    def _tell_output(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        failed = result is not None and any(t is self for t, _ in result.failures + result.errors)
        if failed or (outcome is not None and not getattr(outcome, "success", True)):
            text = self.gui.output()
            if text:
                sys.stderr.write("--- sandock-gui output ---\n%s\n" % text)


def main():
    """python3 guidriver.py NAME...: runs the named tests (modules, classes or single tests); exit status
    75 when only the accessibility bus failed, so run.sh can try again in a fresh session."""
    suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.wasSuccessful():
        return 0
    problems = result.failures + result.errors
    if problems and all("BusMissing" in text for _, text in problems):
        return EXIT_BUS_MISSING
    return 1


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main())
