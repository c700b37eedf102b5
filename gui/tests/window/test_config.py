"""Window tests of the configuration window, the picture windows and the tooltips: the real sandock-gui
under Xvfb. SANDOCK_SHOTS_DIR, when set, receives the documentation's pictures of the types and check
cases (config_screenshots.sh)."""
import os
import time
import unittest

import pyatspi

from guidriver import GuiTestCase, never_within, showing, wait_until

CONFIG = "SANDOCK - Configuration"
SHOTS = os.environ.get("SANDOCK_SHOTS_DIR")

FAKE_VBOXMANAGE = """\
echo 'VirtualBox Command Line Management Interface Version 3.1.6'
echo '(C) 2005-2010 Sun Microsystems, Inc.'
echo 'All rights reserved.'
echo
if [ "$1" = list ] && [ "$2" = vms ]; then
  echo '"WinXP Analysis" {0b5e8a7c-3d1f-4a6e-9c2b-7f1d2e3a4b5c}'
  echo '"My VM" {3e81bdaf-6042-4d91-af5e-a2405b6d7e8f}'
fi
"""


class ConfigWindowTests(GuiTestCase):
    def gui_options(self):
        name = self._testMethodName
        if name in ("test_wizard", "test_check"):
            # The check looks the VM commands' program up in PATH.
            return {"fake_vboxmanage": FAKE_VBOXMANAGE}
        if name == "test_splash":
            return {"env": {"SANDOCK_NO_SPLASH": "0"}, "wait_main": False}
        return {}

    # --- helpers ---------------------------------------------------------------------------------
    def open_config(self, tab):
        g = self.gui
        g.click("MainConfig")
        config = wait_until(lambda: g.frame(CONFIG) if g.window_shown(CONFIG) else None, what="the configuration window")
        g.wait_config_measured()
        g.select_tab(config, tab)
        return config

    def type_row(self, config, name):
        g = self.gui
        table = g.find("TypList", config)
        return wait_until(lambda: g.find_role(table, pyatspi.ROLE_TABLE_CELL, name), what="the row " + name)

    def select_type(self, config, name):
        g = self.gui
        g.click_at(self.type_row(config, name), within=g.find("TypList", config))
        wait_until(lambda: g.text(g.find("TypName", config)) == name, what="the type %s shown" % name)

    def no_tooltip(self):
        g = self.gui
        g.move_pointer(1, 1)
        wait_until(lambda: not g.tooltip_shown(), what="no tooltip")

    def pixels(self, window, control, index, what, test):
        """Waits until the control's pixel count of one colour (0 red, 1 green) passes the test."""
        g = self.gui
        return wait_until(lambda: test(g.colours(CONFIG, window, control)[index]), what=what)

    def press_f1(self, control):
        g = self.gui
        control = g.inner_text(control)

        def focused():
            if control.getState().contains(pyatspi.STATE_FOCUSED):
                return True
            control.queryComponent().grabFocus()
            return False
        wait_until(focused, what="the focus in " + (control.description or str(control.getRole())))
        g.xdotool("windowfocus", "--sync", g.window_id(CONFIG))
        g.xkey("F1")

    # --- cases -----------------------------------------------------------------------------------
    def test_types(self):
        g = self.gui
        config = self.open_config("Sample-Types")
        self.select_type(config, "exe")
        # Copy: Add with Yes in the copy question.
        g.press(g.find("TypAdd", config))
        g.answer("copy the actual shown values", "Yes")
        wait_until(lambda: g.text(g.find("TypName", config)) == "Copy_of_exe", what="the copy's name")
        self.type_row(config, "Copy_of_exe")
        # Rename: the hyphen is filtered at once, the row follows.
        g.set_text(g.find("TypName", config), "my-copy")
        wait_until(lambda: g.text(g.find("TypName", config)) == "mycopy", what="the filtered name")
        self.type_row(config, "mycopy")
        g.set_text(g.find("TypDescription", config), "copied from exe")
        # A new type: Add with No.
        g.press(g.find("TypAdd", config))
        g.answer("copy the actual shown values", "No")
        wait_until(lambda: g.text(g.find("TypName", config)) == "New", what="the new type")
        self.assertEqual(g.text(g.find("TypDescription", config)), "Give it a fitting name!")
        # Remove it again.
        g.press(g.find("TypRemove", config))
        g.answer("Really remove sample-type New", "Yes")
        wait_until(lambda: not g.enabled(g.find("TypName", config)), what="the detail fields disabled")
        self.assertFalse(g.enabled(g.find("TypDownload", config)), "Download enabled")
        if SHOTS:
            self.select_type(config, "mycopy")
            self.no_tooltip()
            g.steady_shot(os.path.join(SHOTS, "gui-sample-types.png"), CONFIG)
        g.menu_path("File", "Save configuration")
        text = wait_until(lambda: "[type-mycopy]" in g.profile() and g.profile(), what="the saved profile")
        self.assertIn("description = copied from exe", text)
        self.assertNotIn("[type-New]", text)
        self.assertEqual(text.count("[type-exe]"), 1, "original type lost")

    def test_check(self):
        g = self.gui
        config = self.open_config("General Settings")
        missing = os.path.join(g.home, "missing") + "/"
        results = os.path.join(g.home, "results") + "/"
        os.makedirs(results)
        g.set_text(g.find("GenFtp", config), missing)
        g.set_text(g.find("GenResults", config), results)
        g.set_text(g.find("GenVmInstance", config), "0b5e8a7c-3d1f-4a6e-9c2b-7f1d2e3a4b5c")
        label = g.find("GenFtpLabel", config)
        self.assertEqual(g.colours(CONFIG, config, label)[0], 0, "label red before the check")
        g.press(g.find("CfgCheck", config))
        result = g.find("CfgCheckResult", config)
        expect = "Error: Cannot write to directory '%s'!" % missing
        wait_until(lambda: g.text(result) == expect, what="the check result")
        self.pixels(config, label, 0, "the FTP label red", lambda n: n > 10)
        self.pixels(config, result, 0, "the result red", lambda n: n > 10)
        if SHOTS:
            self.no_tooltip()  # no tooltip over the picture
            g.steady_shot(os.path.join(SHOTS, "gui-check-result.png"), CONFIG)
        # Fixed: the label turns black again and the result reads OK in green.
        os.makedirs(missing)
        g.press(g.find("CfgCheck", config))
        wait_until(lambda: g.text(result) == "OK", what="the second result")
        self.pixels(config, label, 0, "the FTP label no longer red", lambda n: n == 0)
        self.pixels(config, result, 1, "OK in green", lambda n: n > 10)

    def test_wizard(self):
        g = self.gui
        config = self.open_config("General Settings")
        field = g.find("GenVmInstance", config)
        g.press(g.find("GenVmChooser", config))

        config_index = config.getIndexInParent()

        # The machine list is a second window with the same title; only that one is searched for the prompt.
        def requester():
            for w in g.windows():
                if w is not None and w.name == CONFIG and w.getIndexInParent() != config_index and showing(w) and \
                        g.find_role(w, pyatspi.ROLE_LABEL, "Select virtual machine ..."):
                    return w
            return None
        req = wait_until(requester, what="the machine list")
        table = g.find_role(req, pyatspi.ROLE_TREE_TABLE) or g.find_role(req, pyatspi.ROLE_TABLE)
        cell = wait_until(lambda: g.find_role(table, pyatspi.ROLE_TABLE_CELL, "My VM"), what="the row My VM")
        self.assertIsNotNone(g.find_role(table, pyatspi.ROLE_TABLE_CELL, "3e81bdaf-6042-4d91-af5e-a2405b6d7e8f"),
                             "UUID column missing")
        g.click_at(cell, within=table)
        wait_until(lambda: cell.getState().contains(pyatspi.STATE_SELECTED), what="the row My VM selected")
        g.click_at(cell, double=True, within=table)
        wait_until(lambda: g.text(field) == "3e81bdaf-6042-4d91-af5e-a2405b6d7e8f", what="the UUID in the field")

    def test_preview(self):
        g = self.gui
        config = self.open_config("General Settings")
        g.set_text(g.find("GenFtp", config), "/srv/ftp/")
        g.select_tab(config, "Researcher Scripting")
        editor = g.find("ResBefore", config)
        g.set_text(editor, "cp %SAMPLE%.txt /x")
        self.press_f1(editor)
        sample = "a3cca2b2aa1e3b5b3b5aad99a8529074++00+exe.txt"
        box = g.wait_dialog(sample, "Script-Preview")
        labels = g.find_all(box, lambda o: o.getRole() == pyatspi.ROLE_LABEL and "***" in (o.name or ""))
        self.assertTrue(labels)
        self.assertEqual(labels[0].name, "*** Current working directory = /srv/ftp/ ***\n\n"
                         "cp a3cca2b2aa1e3b5b3b5aad99a8529074++00+exe.txt /x")
        g.answer(sample, "OK", "Script-Preview")
        # F1 in a one-line field shows nothing. A key typed after it is handled after it: once the field
        # shows the key, F1 has been handled (a box would have taken the key instead).
        every = g.find("ResEvery", config)
        before = g.text(every)
        self.press_f1(every)
        g.xtype("7")
        wait_until(lambda: g.alert_shown() or g.text(every) != before, what="the key typed after F1")
        self.assertFalse(g.alert_shown(), "a box for a one-line field")

    def test_tooltips(self):
        g = self.gui
        config_button = g.find("MainConfig")
        g.hover(config_button)
        wait_until(g.tooltip_shown, what="the tooltip")
        g.menu_path("Help", "Disable tooltips")
        wait_until(lambda: g.find_role(g.main, pyatspi.ROLE_MENU_ITEM, "Enable tooltips"), what="the menu text")
        self.assertIn("show_tooltips = 0", g.read("sandock.dat").decode())
        g.move_pointer(5, 5)
        wait_until(lambda: not g.tooltip_shown(), what="the earlier tooltip gone")
        g.hover(config_button)
        # Nothing to wait for: watch a while (several times the toolkit's tooltip delay).
        never_within(g.tooltip_shown, 3.0, "a tooltip while they are switched off")
        g.menu_path("Help", "Enable tooltips")
        wait_until(lambda: g.find_role(g.main, pyatspi.ROLE_MENU_ITEM, "Disable tooltips"), what="the menu text")
        g.hover(config_button)
        wait_until(g.tooltip_shown, what="the tooltip shown again")

    def test_resize(self):
        g = self.gui
        config = g.find("MainConfig")
        start = g.find("MainStart")
        source = g.find("MainSource")
        x0 = g.extents(config)[0]
        sx0 = g.extents(start)[0]
        fw0 = g.extents(source)[2]
        wid = g.window_id("Sandock 2.1")
        _, _, w, h = g.extents(g.main)
        g.xdotool("windowsize", "--sync", wid, w + 100, h)
        wait_until(lambda: g.extents(config)[0] == x0 + 100, what="Config moved by 100")
        self.assertEqual(g.extents(start)[0], sx0, "START moved")
        wait_until(lambda: g.extents(source)[2] == fw0 + 100, what="the Sample-Source field 100 pixels wider")
        g.xdotool("windowsize", "--sync", wid, w, h)
        wait_until(lambda: g.extents(config)[0] == x0, what="Config back")
        wait_until(lambda: g.extents(source)[2] == fw0, what="the Sample-Source field back")
        # The configuration window 90 pixels taller before its Researcher tab was ever opened: the three
        # editors there share the growth in thirds all the same.
        cfg = self.open_config("General Settings")
        cwid = g.window_id(CONFIG)
        _, _, cw, ch = g.extents(cfg)
        self.assertEqual((cw, ch), (800, 540))
        names = ("ResBefore", "ResWhile", "ResAfter")
        # Heights as the accessibility bus reports them (the editor's frame), taken while the tab is hidden.
        heights0 = [g.extents(g.find(n, cfg))[3] for n in names]
        g.xdotool("windowsize", "--sync", cwid, cw, ch + 90)
        check_button = g.find("CfgCheck", cfg)
        wait_until(lambda: g.extents(check_button)[1] - g.extents(cfg)[1] == 500 + 90, what="Check moved down")
        g.select_tab(cfg, "Researcher Scripting")
        expect = [h + 30 for h in heights0]

        def editors():
            boxes = [g.extents(g.find(n, cfg)) for n in names]
            heights = [b[3] for b in boxes]
            offsets = (boxes[1][1] - boxes[0][1], boxes[2][1] - boxes[0][1])
            return (heights, offsets) if heights == expect and offsets == (150 + 30, 300 + 60) else None
        wait_until(editors, what="editor heights %r (were %r) and the editors moved by 30 and 60" % (expect, heights0))

    def test_about(self):
        g = self.gui
        g.menu_path("Help", "About ...")

        def about():
            return next((w for w in g.windows() if w is not None and w.name == "Sandock"), None)
        window = wait_until(about, what="the About window")
        _, _, w, h = g.extents(window)
        self.assertEqual((w, h), (609, 382))
        # The version line is drawn onto the picture: black text on white at (10, 354). Both windows' titles
        # begin with "Sandock", so take the screen and cut the About window out of it.
        path = os.path.join(g.tmp, "screen.png")

        def version_line():
            g.shot(path)
            ax, ay, _, _ = g.extents(window)
            _, _, white, dark = g.count_colours(path, ax + 10, ay + 354, 110, 12)
            return white > 200 and dark > 40
        wait_until(version_line, what="black version text on white")
        # A close request of the main window ends the About window and leaves the main window open.
        g.close_request("Sandock 2.1")
        wait_until(lambda: about() is None, what="the About window closed")
        # The program goes on: a click handled after the close request opens the configuration window.
        g.click("MainConfig")
        wait_until(lambda: g.window_shown(CONFIG) or g.proc.poll() is not None, what="the configuration window")
        self.assertIsNone(g.proc.poll(), "the program ended")
        self.assertIsNotNone(g.frame("Sandock 2.1"), "main window gone")
        # Now a close request of the main window ends the program (nothing was changed).
        g.close_request("Sandock 2.1")
        self.assertEqual(g.proc.wait(60), 0)

    def test_splash(self):
        g = self.gui
        # Before any other window: the picture without border for five seconds, then the main window.
        def splash():
            return next((w for w in g.windows() if w is not None and w.name == "Sandock"), None)
        window = wait_until(splash, what="the splash")
        _, _, w, h = g.extents(window)
        self.assertEqual((w, h), (609, 382))
        self.assertIsNone(g.frame("Sandock 2.1"), "main window during the splash")
        main = wait_until(lambda: g.frame("Sandock 2.1"), what="the main window")
        # The splash holds the program for 5000 ms, so the main window cannot come sooner after the launch.
        self.assertGreaterEqual(time.monotonic() - g.launched, 5.0, "splash shorter than five seconds")
        self.assertIsNone(splash(), "splash still open")
        self.assertTrue(showing(main), "main window not shown")


if __name__ == "__main__":
    unittest.main()
