"""sandock-gui with a profile directory of another user: ~/.sandock belongs to root (mode 755) and holds a
readable default.pref, and the GUI runs as "nobody". A process of another user cannot reach the
accessibility bus, so this GUI is seen through X alone: window titles, key presses and the close box."""
import os
import shutil
import subprocess
import tempfile
import unittest

from guidriver import DEADLINE, GUI, START_DEADLINE, XTOOL, free_port, wait_until

NOBODY = 65534
# The message is answered at once; the windows must follow as quickly. Far below the minute a lock
# module waiting for a lock it can never make would take, and generous for a busy machine.
AT_ONCE = 20.0


def visible_titles():
    """The titles of the visible X windows, exactly (xdotool's own name search ignores case)."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".*"], capture_output=True,
                         text=True).stdout.split()
    titles = {}
    for wid in ids:
        r = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True)
        if r.returncode == 0:
            titles[wid] = r.stdout.rstrip("\n")
    return titles


def window_titled(title):
    for wid, name in visible_titles().items():
        if name == title:
            return wid
    return None


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                     "needs root to make a folder of another user and setpriv to run the GUI as nobody")
class ForeignProfileDirectoryTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sandock-gui-window-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        os.chown(home, NOBODY, NOBODY)
        profiles = os.path.join(home, ".sandock")
        os.mkdir(profiles)
        os.chmod(profiles, 0o755)
        with open(os.path.join(profiles, "default.pref"), "w") as f:
            f.write("[general]\nsamplename = lab\n[status]\n")
        self.log_path = os.path.join(self.tmp, "gui.log")
        env = {
            "HOME": home,
            "DISPLAY": os.environ["DISPLAY"],
            "PATH": "/usr/bin:/bin",
            "LC_ALL": "C.UTF-8",
            "SANDOCK_NO_SPLASH": "1",
            "SANDOCK_INSTANCE_PORT": str(free_port()),
            # A closed local port: the online check says offline at once.
            "SANDOCK_PROBE_HOST": "127.0.0.1:%d" % free_port(),
            "NO_AT_BRIDGE": "1",
        }
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", GUI], env=env,
                cwd=self.tmp, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        self.addCleanup(self._end)

    def _end(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def test_main_window_shows_its_profile_at_once_after_the_message(self):
        # The only message of this start: the profile directory cannot be written.
        message = wait_until(lambda: window_titled("Sandock"), START_DEADLINE, "the message box")
        subprocess.run(["xdotool", "windowfocus", "--sync", message], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        wait_until(lambda: window_titled("Sandock") is None, DEADLINE, "the message box to close")
        wait_until(lambda: window_titled("Sandock 2.1 [default.pref]"), AT_ONCE,
                   "the main window's title after OK")
        # The loop keeps answering: the close box (whose quit asks the worker probe) ends the program.
        r = subprocess.run([XTOOL, "close", "Sandock 2.1 ["], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        try:
            self.assertEqual(self.proc.wait(AT_ONCE), 0, self.output())
        except subprocess.TimeoutExpired:
            self.fail("the GUI did not end within %.0f s after the close box:\n%s" % (AT_ONCE, self.output()))


if __name__ == "__main__":
    unittest.main()
