"""Window test of sandock-gui with several workers on one host: real sandock-cpr processes of two
profiles, each on the instance port its profile names, and a third profile whose worker does not run.
The main window shows a profile's own worker only: its run controls and its sample."""
import os
import signal
import subprocess
import unittest

from guidriver import GuiTestCase, free_port, wait_until


def general_lines(text, values):
    """The profile text with the given [general] keys set (keys missing there are added)."""
    out, section, done = [], "", set()
    for line in text.splitlines():
        if line.startswith("["):
            if section == "[general]":
                out.extend("%s = %s" % (k, v) for k, v in values.items() if k not in done)
            section = line.strip()
        elif section == "[general]" and "=" in line:
            key = line.split("=", 1)[0].strip()
            if key in values:
                line = "%s = %s" % (key, values[key])
                done.add(key)
        out.append(line)
    return "\n".join(out) + "\n"


class TwoWorkersTests(GuiTestCase):
    def setUp(self):
        super().setUp()
        self.workers = {}
        self.addCleanup(self.end_workers)

    def make_profile(self, name, sample):
        """A profile of its own port, VM, exchange directory and sample folder holding one URL sample.
        The VM commands return at once, so its worker waits for a guest that never comes, with the
        sample in [status] actual, until it is ended."""
        g = self.gui
        base = os.path.join(g.tmp, name)
        for sub in ("samples", "exchange", "results"):
            os.makedirs(os.path.join(base, sub))
        with open(os.path.join(base, "samples", sample), "w") as f:
            f.write("[InternetShortcut]\nURL=http://%s.sandock-demo.test/\n" % name)
        values = {
            "instance_port": free_port(),
            "vmid": "vm-" + name,
            "ftp_path": os.path.join(base, "exchange") + "/",
            "results_directory": os.path.join(base, "results") + "/",
            "samplesource": os.path.join(base, "samples") + "/",
            "command_startvm": "/bin/true",
            "command_stopvm": "/bin/true",
            "command_revertvm": "/bin/true",
            "timeout_startvm": 600,
        }
        values.update(("killall%d%s" % (n, c), 0) for n in (1, 2) for c in "abc")
        with open(g.path(name + ".pref"), "w") as f:
            f.write(general_lines(g.profile("default.pref"), values))
        return values["instance_port"]

    def start_worker(self, name, sample):
        g = self.gui
        port = self.make_profile(name, sample)
        exe = os.path.join(os.path.dirname(g.exe), "sandock-cpr")
        self.workers[name] = subprocess.Popen([exe, name + ".pref", "force"], env=g.env(), cwd=g.tmp,
                                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)
        # Running as the GUI sees it: its own instance file names the profile, and its sample is taken.
        ins = g.path("sandock-cpr-%d.ins" % port)
        wait_until(lambda: os.path.exists(ins) and g.read(os.path.basename(ins)) == (name + ".pref\n").encode(),
                   60, "the instance file of " + name)
        wait_until(lambda: (g.status("actual", name + ".pref") or "").endswith(sample), 60,
                   "the worker of %s on its sample" % name)

    def end_workers(self):
        for p in self.workers.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.workers.values():
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def open_profile(self, name):
        g = self.gui
        g.menu("MenuOpen")
        g.pick(name)
        wait_until(lambda: g.title() == "Sandock 2.1 [%s.pref]" % name, what="the profile " + name)

    def shows(self, running, actual):
        """Waits until the main window shows the profile's worker as running or not, and its sample."""
        g = self.gui
        wait_until(lambda: g.enabled("MainStop") == running and g.enabled("MainStart") != running,
                   60, "STOP %s and START %s" % (("enabled", "disabled") if running else ("disabled", "enabled")))
        wait_until(lambda: g.text("MainActual").endswith(actual), 60, "the sample '%s' shown" % actual)

    def test_each_profile_shows_its_own_worker(self):
        g = self.gui
        self.start_worker("alpha", "alpha-sample.url")
        self.start_worker("beta", "beta-sample.url")
        self.make_profile("gamma", "gamma-sample.url")
        # The default profile's port is held by nobody while two other workers run.
        self.shows(False, "")
        self.open_profile("alpha")
        self.shows(True, "alpha-sample.url")
        self.assertFalse(g.enabled("MainReset"))
        self.open_profile("beta")
        self.shows(True, "beta-sample.url")
        # A profile of its own port whose worker does not run.
        self.open_profile("gamma")
        self.shows(False, "")
        self.assertTrue(g.enabled("MainReset"))
        # Once beta's worker has ended, beta is not running while alpha's still is.
        self.workers["beta"].send_signal(signal.SIGTERM)
        self.assertEqual(self.workers["beta"].wait(60), 0)
        self.open_profile("beta")
        wait_until(lambda: g.enabled("MainStart") and not g.enabled("MainStop"), 60, "beta not running")
        self.open_profile("alpha")
        self.shows(True, "alpha-sample.url")


if __name__ == "__main__":
    unittest.main()
