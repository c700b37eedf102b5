"""Window tests of sandock-gui driven through the accessibility bus."""
import hashlib
import os
import signal
import time
import unittest

import pyatspi

from guidriver import FakeWorker, GuiTestCase, wait_until

# The built-in default profile: 152 lines, written byte for byte on the first start.
DEFAULT_PROFILE_SHA256 = "3d07e78bff225c23a2c1c9fa72801a01fe9b3b677a673d629ba82e3894d9784e"


class MainWindowTests(GuiTestCase):
    def test_first_start_creates_the_default_profile(self):
        g = self.gui
        data = wait_until(lambda: g.read("default.pref"), what="default.pref")
        self.assertEqual(data.count(b"\n"), 152)
        self.assertEqual(hashlib.sha256(data).hexdigest(), DEFAULT_PROFILE_SHA256)
        self.assertEqual(g.title(), "Sandock 2.1 [default.pref]")
        self.assertTrue(os.path.exists(g.path("sandock.dat")))
        self.assertFalse(g.enabled("MainStop"))
        self.assertTrue(g.enabled("MainStart"))
        self.assertIn(b"\nsamplename = shady\n", g.read("default.pref"))

    def test_editing_sets_the_marker_and_saving_clears_it(self):
        g = self.gui
        g.set_text("MainDescription", "first run")
        wait_until(lambda: g.title() == "Sandock 2.1 [default.pref*]", what="the modified marker")
        g.menu("MenuSave")
        wait_until(lambda: g.title() == "Sandock 2.1 [default.pref]", what="the marker to go")
        self.assertIn(b"\nrundescription = first run\n", g.read("default.pref"))
        self.assertIn(b"\nbuild = 78\n", g.read("default.pref"))
        wait_until(lambda: any(r.endswith("| Configuration saved") for r in g.log_rows()), what="log row")

    def test_start_runs_the_worker_and_its_log_appears(self):
        g = self.gui
        before = len(g.log_messages())
        g.click("MainStart")
        # The run log gains the worker's lines, and the log list shows them at the next refresh.
        wait_until(lambda: len(g.log_messages()) > before, 30, "the worker's run log")
        last = g.log_messages()[-1]
        wait_until(lambda: any(r.endswith("| " + last) for r in g.log_rows()), 30, "the worker's line in the list")

    def test_stop_and_reset_write_status(self):
        g = self.gui
        worker = FakeWorker(g)
        try:
            wait_until(lambda: g.enabled("MainStop"), 30, "STOP enabled for a running worker")
            self.assertFalse(g.enabled("MainStart"))
            self.assertFalse(g.enabled("MainReset"))
            g.click("MainStop")
            g.answer("Do you want to wait until the actual sample is ready?", "No")
            wait_until(lambda: g.status("quit") == "2", what="quit = 2")
            g.click("MainStop")
            g.answer("Do you want to wait until the actual sample is ready?", "Yes")
            wait_until(lambda: g.status("quit") == "1", what="quit = 1")
            self.assertEqual(g.log_messages()[-1], "Analysis stopped (pending)")
        finally:
            worker.end()
        wait_until(lambda: g.enabled("MainReset"), 30, "RESET enabled once the worker is gone")
        g.click("MainReset")
        g.answer("Do you really want to reset all progress?", "Yes")
        wait_until(lambda: g.status("quit") == "0", what="quit = 0")
        self.assertEqual(g.status("progressact"), "0")
        self.assertEqual(g.status("starttime"), "0")
        self.assertEqual(g.log_messages()[-1], "Analysis resetted")

    def test_fatal_fault_writes_the_error_report_twice(self):
        g = self.gui
        started = time.time() - 1
        os.kill(g.proc.pid, signal.SIGSEGV)
        self.assertEqual(g.proc.wait(30), 0)
        report = g.read("sandock.error").decode()
        self.assertEqual(len(report.splitlines()), 6)
        self.assertTrue(report.endswith("\n"))
        # The second copy goes to /tmp/, shared with every other program of the system.
        self.assertGreaterEqual(os.stat("/tmp/sandock.error").st_mtime, started)

    def test_quit_asks_about_unsaved_changes(self):
        g = self.gui
        g.click("MainConfig")
        wait_until(lambda: g.find("GenVmInstance") is not None, what="the configuration window")
        g.set_text("GenVmInstance", "vm-one")
        wait_until(lambda: g.title().endswith("*]"), what="the modified marker")
        g.menu("MenuQuit")
        g.answer("Configuration has been changed. Do you want to save it now?", "Yes")
        self.assertEqual(g.proc.wait(30), 0)
        self.assertIn(b"\nvmid = vm-one\n", g.read("default.pref"))


class ProfileMenuTests(GuiTestCase):
    def test_new_empty_configuration_and_open(self):
        g = self.gui
        g.menu("MenuNew")
        g.pick("Create new empty configuration")
        inp = wait_until(lambda: g.dialog("Enter a name (without any suffix) for the new configuration:"))
        entry = pyatspi.findDescendant(inp, lambda a: a is not None and a.name == "InputText")
        entry.queryEditableText().setTextContents("my run")
        g.answer("Enter a name (without any suffix) for the new configuration:", "OK")
        wait_until(lambda: g.title() == "Sandock 2.1 [my run.pref]", what="the new profile's title")
        text = g.read("my run.pref").decode()
        self.assertIn("samplename = abcd\n", text)
        self.assertNotIn("[type-", text)
        self.assertTrue(text.endswith("[status]\n"))
        self.assertIn(b"actual_configurationfile = my run.pref", g.read("sandock.dat"))
        # Back to the default profile through "Open configuration ...".
        g.menu("MenuOpen")
        g.pick("default")
        wait_until(lambda: g.title() == "Sandock 2.1 [default.pref]", what="the default profile")
        g.click("MainConfig")
        wait_until(lambda: g.find("GenSampleName") is not None, what="the configuration window")
        self.assertEqual(g.text("GenSampleName"), "shady")


if __name__ == "__main__":
    unittest.main()
