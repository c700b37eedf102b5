"""Window tests: what a profile holds is what the real sandock-gui shows, saves and runs, whatever its
bytes; the keyboard works where the analyst expects it; the main window's minimum shows every control."""
import os
import re
import subprocess
import tempfile
import unittest

import pyatspi

from guidriver import GuiTestCase, wait_until

CONFIG = "SANDOCK - Configuration"

# A Researcher script and a run description written in Latin-1 (not UTF-8).
LATIN1_LINE = b"dir C:\\Dok\xfcmente"
LATIN1_DESCRIPTION = b"Gr\xfc\xdfe"


def latin1_home():
    home = tempfile.mkdtemp(prefix="sandock-gui-window-home-")
    os.makedirs(os.path.join(home, ".sandock"))
    with open(os.path.join(home, ".sandock", "default.pref"), "wb") as f:
        f.write(b"[general]\nsamplename = shady\nrundescription = " + LATIN1_DESCRIPTION + b"\n[cpr]\n"
                b"execute.before = " + LATIN1_LINE + b"\nexecute.before = echo ascii\n[status]\nquit = 0\n")
    return home


def x_window(title_prefix):
    """The X window id of a shown window whose title begins so, or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title_prefix)],
                         capture_output=True, text=True).stdout.split()
    return out[0] if out else None


class ProfileFidelityTests(GuiTestCase):
    def gui_options(self):
        if self._testMethodName == "test_bytes_that_are_not_utf8_are_shown_and_saved_as_they_were":
            return {"home": latin1_home()}
        return {}

    def open_config(self, tab):
        g = self.gui
        g.click("MainConfig")
        config = wait_until(lambda: g.frame(CONFIG) if g.window_shown(CONFIG) else None,
                            what="the configuration window")
        g.wait_config_measured()
        g.select_tab(config, tab)
        return config

    def focused(self, description, root=None):
        obj = self.gui.inner_text(self.gui.find(description, root))
        return obj.getState().contains(pyatspi.STATE_FOCUSED)

    def focus(self, description, root):
        g = self.gui
        obj = g.inner_text(g.find(description, root))

        def done():
            if obj.getState().contains(pyatspi.STATE_FOCUSED):
                return True
            obj.queryComponent().grabFocus()
            return False
        wait_until(done, what="the focus in " + description)
        g.xdotool("windowfocus", "--sync", g.window_id(CONFIG))

    def test_bytes_that_are_not_utf8_are_shown_and_saved_as_they_were(self):
        g = self.gui
        # Shown whole (the Latin-1 bytes as their characters), not empty, and not marked as changed.
        self.assertEqual(g.text("MainDescription"), LATIN1_DESCRIPTION.decode("latin-1"))
        config = self.open_config("Researcher Scripting")
        before = g.find("ResBefore", config)
        self.assertEqual(g.text(before), LATIN1_LINE.decode("latin-1") + "\necho ascii")
        self.assertFalse(g.title().endswith("*]"), g.title())
        # Saved unchanged: byte for byte.
        g.menu("MenuSave")
        wait_until(lambda: "Configuration saved" in g.log_messages(), what="the save")
        self.assertIn(b"execute.before = " + LATIN1_LINE + b"\nexecute.before = echo ascii\n",
                      g.read("default.pref"))
        self.assertIn(b"rundescription = " + LATIN1_DESCRIPTION + b"\n", g.read("default.pref"))
        # Another line edited: the Latin-1 line keeps its bytes, the edited one is saved as typed.
        g.set_text(before, LATIN1_LINE.decode("latin-1") + "\necho edited")
        wait_until(lambda: g.title().endswith("*]"), what="the modified marker")
        g.menu("MenuSave")
        wait_until(lambda: b"echo edited" in g.read("default.pref"), what="the second save")
        self.assertIn(b"execute.before = " + LATIN1_LINE + b"\nexecute.before = echo edited\n",
                      g.read("default.pref"))
        self.assertNotIn("g_utf8_validate", g.output())

    def test_keyboard(self):
        g = self.gui
        # Tab leaves a script editor instead of typing a tab into the script.
        config = self.open_config("Researcher Scripting")
        self.focus("ResBefore", config)
        g.xkey("Tab")
        wait_until(lambda: not self.focused("ResBefore", config), what="Tab to leave the editor")
        self.assertNotIn("\t", g.text(g.find("ResBefore", config)))
        # On the Sample-Types tab Tab goes from the list to the buttons and the details in reading order.
        g.select_tab(config, "Sample-Types")
        g.click_at(g.find_role(g.find("TypList", config), pyatspi.ROLE_TABLE_CELL, "exe"),
                   within=g.find("TypList", config))
        wait_until(lambda: g.text(g.find("TypName", config)) == "exe", what="the type exe shown")
        self.focus("TypList", config)
        for name in ("TypAdd", "TypRemove", "TypName", "TypOverride", "TypDescription"):
            g.xkey("Tab")
            wait_until(lambda: self.focused(name, config), what="focus in " + name)
        g.close_request(CONFIG)
        wait_until(lambda: not g.window_shown(CONFIG), what="the configuration window to hide")

        # Enter in the RESET question is No.
        g.xclick("MainReset")
        g.wait_dialog("Do you really want to reset all progress?")
        g.xkey("Return")
        wait_until(lambda: g.dialog("Do you really want to reset all progress?") is None, what="the question closed")
        # The program handled the answer: a later menu command shows its effect, and no reset was logged.
        g.menu("MenuSave")
        wait_until(lambda: "Configuration saved" in g.log_messages(), what="the save")
        self.assertNotIn("Analysis resetted", g.log_messages())

        # The About window closes with Escape, and the program goes on.
        g.menu_path("Help", "About ...")

        def about():
            return next((w for w in g.windows() if w is not None and w.name == "Sandock"), None)
        wait_until(about, what="the About window")
        g.xdotool("windowfocus", "--sync", g.window_id("Sandock$"))
        g.xkey("Escape")
        wait_until(lambda: about() is None, what="the About window to close on Escape")
        g.click("MainConfig")
        wait_until(lambda: g.window_shown(CONFIG), what="the configuration window")

    def test_minimum_size_and_spoken_names(self):
        g = self.gui
        # At its minimum size (what the window manager is told) the main window still shows STOP and a log.
        hints = g.size_hints("Sandock 2.1")
        minimum = re.search(r"minimum size: (\d+) by (\d+)", hints)
        self.assertIsNotNone(minimum, hints)
        min_w, min_h = int(minimum.group(1)), int(minimum.group(2))
        self.assertEqual(min_w, 790)
        self.assertGreaterEqual(min_h, 320)  # the layout's own height, below the menu bar
        g.xdotool("windowsize", "--sync", g.window_id("Sandock 2.1"), min_w, min_h)
        stop = g.find("MainStop")
        log = g.find("MainLog")

        def inside():
            wx, wy, ww, wh = g.extents(g.main)
            sx, sy, sw, sh = g.extents(stop)
            lx, ly, lw, lh = g.extents(log)
            return (ww, wh) == (min_w, min_h) and sy + sh <= wy + wh and ly + lh <= wy + wh and lh >= 40
        wait_until(inside, what="STOP and the log inside the window at its minimum size")
        # Screen readers hear what the control is, never its internal id.
        config = self.open_config("General Settings")
        self.assertEqual(g.find("GenKill1c", config).name, "Killall -9 VBoxSVC after a VM stop")
        for name in ("MainSource", "MainLog", "GenFtp", "GenKill1a", "GenKill1b", "GenVmChooser", "TypList",
                     "TypScript", "ResBeforePreview", "TypFileTool"):
            acc = g.inner_text(g.find(name, config if not name.startswith("Main") else None))
            self.assertTrue(acc.name and acc.name != name, "%s is announced as %r" % (name, acc.name))

    def test_custom_file_tool_dialog_belongs_to_the_configuration_window(self):
        g = self.gui
        config = self.open_config("Sample-Types")
        table = g.find("TypList", config)
        g.click_at(g.find_role(table, pyatspi.ROLE_TABLE_CELL, "exe"), within=table)
        wait_until(lambda: g.text(g.find("TypName", config)) == "exe", what="the type exe shown")
        combo = g.find("TypFileTool", config)
        wait_until(lambda: g.enabled(combo), what="the file-tool list enabled")
        # While its drop-down list is open the configuration window need not be the active one (the list
        # holds the input); the dialog still belongs to the window of the control that asked for it.
        g.xdotool("windowfocus", "--sync", g.window_id("Sandock 2.1"))
        combo.querySelection().selectChild(1)  # "Custom File-Tool ..."
        title = "Select a program that returns one string"
        dialog = wait_until(lambda: x_window(title), what="the file dialog")
        transient = subprocess.run(["xprop", "-id", dialog, "WM_TRANSIENT_FOR"], capture_output=True,
                                   text=True).stdout
        self.assertEqual(int(transient.split("#")[-1].strip(), 16), int(g.window_id(CONFIG)), transient)
        g.xdotool("windowfocus", "--sync", dialog)
        g.xkey("Escape")
        wait_until(lambda: x_window(title) is None, what="the file dialog to close")
        self.assertEqual(g.text(g.find("TypName", config)), "exe")  # the program goes on


if __name__ == "__main__":
    unittest.main()
