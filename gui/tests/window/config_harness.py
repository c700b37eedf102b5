"""Drives the real sandock-gui under Xvfb through the accessibility bus (and xdotool for real pointer and
keyboard input). Every run has its own X server, home directory and GUI process, and ends all three."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pyatspi


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def wait_for(what, predicate, timeout=15.0, step=0.1):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        try:
            last = predicate()
        except Exception:  # the tree changes under our feet while windows open and close
            last = None
        if last:
            return last
        time.sleep(step)
    raise Failure("timed out waiting for " + what)


class Session:
    def __init__(self, gui, extra_env=None, fake_vboxmanage=None, wait_main=True):
        self.gui = gui
        self.home = tempfile.mkdtemp(prefix="sandock-gui-config-")
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)
        if fake_vboxmanage is not None:
            path = os.path.join(self.bin, "VBoxManage")
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + fake_vboxmanage)
            os.chmod(path, 0o755)
        self.xvfb = None
        self.proc = None
        self._found = {}
        self.log_path = os.path.join(self.home, "gui.log")
        try:
            self._start_x()
            env = dict(os.environ)
            env.update({
                "HOME": self.home,
                "DISPLAY": self.display,
                "GTK_MODULES": "gail:atk-bridge",
                "NO_AT_BRIDGE": "0",
                "SANDOCK_NO_SPLASH": "1",
                "PATH": self.bin + ":/usr/bin:/bin",
                "LC_ALL": "C.UTF-8",
            })
            env.update(extra_env or {})
            self.env = env
            # Start the accessibility bus first: a program that comes up while the bus is still being
            # activated gives up registering.
            wait_for("the accessibility bus", lambda: pyatspi.Registry.getDesktop(0) is not None, timeout=60)
            for attempt in range(2):
                self._start_gui()
                try:
                    self.app = wait_for("the application on the accessibility bus", self._find_app, timeout=30)
                    break
                except Failure:
                    if attempt == 1:
                        raise
                    self._stop(self.proc)
            self.main = wait_for("the main window", lambda: self.window("Sandock 2.1")) if wait_main else None
        except BaseException:
            self.close()
            raise

    def _start_gui(self):
        log = open(self.log_path, "ab")
        self.launched = time.time()
        self.proc = subprocess.Popen([self.gui], env=self.env, cwd=self.home, stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL)
        log.close()

    # --- processes ---------------------------------------------------------------------------------
    def _start_x(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    break
                number += chunk
        check(number.strip(), "Xvfb did not report a display")
        self.display = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.display  # for pyatspi's own X needs and xdotool

    @staticmethod
    def _stop(p):
        if p and p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def gui_log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def close(self):
        self._stop(self.proc)
        self._stop(self.xvfb)
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- accessibility tree ------------------------------------------------------------------------
    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.get_process_id() == self.proc.pid:
                return a
        return None

    def windows(self):
        return [self.app.getChildAtIndex(i) for i in range(self.app.childCount)]

    def window(self, title_prefix):
        for w in self.windows():
            if w is not None and (w.name or "").startswith(title_prefix):
                return w
        return None

    def find(self, description, root=None):
        """The control whose accessible description is the layout id (e.g. "TypAdd")."""
        cached = self._found.get(description)
        if cached is not None:
            return cached

        def search():
            roots = [root] if root is not None else self.windows()
            for r in roots:
                hit = pyatspi.findDescendant(r, lambda o: o is not None and o.description == description)
                if hit is not None:
                    return hit
            return None
        hit = wait_for(description, search)
        self._found[description] = hit  # controls live as long as their window
        return hit

    def find_role(self, root, role, name=None):
        return pyatspi.findDescendant(
            root, lambda o: o is not None and o.getRole() == role and (name is None or o.name == name))

    def find_all(self, root, predicate):
        return pyatspi.findAllDescendants(root, lambda o: o is not None and predicate(o))

    # --- actions -----------------------------------------------------------------------------------
    def press(self, obj):
        action = obj.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("click", "press", "activate", "toggle"):
                action.doAction(i)
                return
        action.doAction(0)

    def inner_text(self, obj):
        """The text object itself (editors are text views inside a scroll pane)."""
        if obj.getRole() == pyatspi.ROLE_SCROLL_PANE:
            inner = self.find_role(obj, pyatspi.ROLE_TEXT)
            if inner is not None:
                return inner
        return obj

    def set_text(self, obj, text):
        self.inner_text(obj).queryEditableText().setTextContents(text)

    def text(self, obj):
        t = self.inner_text(obj).queryText()
        return t.getText(0, t.characterCount)

    def extents(self, obj):
        e = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True, env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def click_at(self, obj, double=False, within=None):
        x, y, w, h = self.extents(obj)
        if within is not None:  # a wide list cell: click its visible part
            wx, wy, ww, wh = self.extents(within)
            right, bottom = min(x + w, wx + ww), min(y + h, wy + wh)
            x, y = max(x, wx), max(y, wy)
            w, h = right - x, bottom - y
        self.xdotool("mousemove", x + w // 2, y + h // 2)
        time.sleep(0.05)
        self.xdotool("click", "--repeat", 2 if double else 1, "--delay", 80, 1)

    def dialog(self, title=None, text_part=None, timeout=15.0):
        """A message box of the program (title and a part of its text), once it is shown."""
        def find():
            for w in self.windows():
                if w is None or w.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT, pyatspi.ROLE_FRAME):
                    continue
                # Message boxes are alerts named after their kind ("Question"); match them by their text.
                if title is not None and w.getRole() != pyatspi.ROLE_ALERT and w.name != title:
                    continue
                if text_part is not None:
                    labels = self.find_all(w, lambda o: o.getRole() == pyatspi.ROLE_LABEL and text_part in (o.name or ""))
                    if not labels:
                        continue
                if not w.getState().contains(pyatspi.STATE_SHOWING):
                    continue
                return w
            return None
        return wait_for("dialog %r %r" % (title, text_part), find, timeout=timeout)

    def answer(self, dialog, button_text):
        button = wait_for("button " + button_text, lambda: self.find_role(dialog, pyatspi.ROLE_PUSH_BUTTON, button_text)
                          or self.find_role(dialog, pyatspi.ROLE_PUSH_BUTTON, "_" + button_text))
        self.press(button)
        wait_for("dialog to close", lambda: not dialog.getState().contains(pyatspi.STATE_SHOWING)
                 or dialog not in self.windows(), timeout=10)

    def menu(self, menu_name, item_name):
        bar = self.find_role(self.main, pyatspi.ROLE_MENU_BAR)
        menu = self.find_role(bar, pyatspi.ROLE_MENU, menu_name)
        item = wait_for(item_name, lambda: self.find_role(menu, pyatspi.ROLE_MENU_ITEM, item_name))
        self.press(item)

    def profile(self, name="default.pref"):
        with open(os.path.join(self.home, ".sandock", name)) as f:
            return f.read()

    def settle(self, seconds=0.4):
        time.sleep(seconds)


def _shot(self, path, title):
    check(self.xtool, "no X helper given")
    subprocess.run([self.xtool, "shot", path] + ([title] if title else []), check=True, env=self.env)


def _close_request(self, title):
    """The close box of a window, sent the way a window manager sends it."""
    check(self.xtool, "no X helper given")
    subprocess.run([self.xtool, "close", title], check=True, env=self.env)


Session.shot = _shot
Session.close_request = _close_request
Session.xtool = None


def _count_colours(self, path, x, y, w, h):
    out = subprocess.run([self.colours_tool, path, str(x), str(y), str(w), str(h)], capture_output=True,
                         text=True, check=True).stdout.split()
    return tuple(int(v) for v in out)


def _visible_windows(self):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".*"], capture_output=True, text=True,
                         env=self.env).stdout.split()
    return out


def _tooltip_shown(self):
    for wid in self.visible_windows():
        prop = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True,
                              env=self.env).stdout
        if "_NET_WM_WINDOW_TYPE_TOOLTIP" in prop:
            return True
    return False


def _hover(self, obj):
    x, y, w, h = self.extents(obj)
    self.xdotool("mousemove", 5, 5)
    time.sleep(0.2)
    self.xdotool("mousemove", x + w // 2, y + h // 2)
    time.sleep(0.1)
    self.xdotool("mousemove", x + w // 2 + 1, y + h // 2 + 1)


def _window_id(self, title_prefix):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title_prefix], capture_output=True,
                         text=True, env=self.env).stdout.split()
    check(out, "no X window " + title_prefix)
    return out[0]


Session.count_colours = _count_colours
Session.colours_tool = None
Session.visible_windows = _visible_windows
Session.tooltip_shown = _tooltip_shown
Session.hover = _hover
Session.window_id = _window_id
