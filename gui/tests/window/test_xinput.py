"""Window tests of sandock-gui with real X input: mouse clicks, typed keys and the close box."""
import unittest

from guidriver import GuiTestCase, wait_until


class RealInputTests(GuiTestCase):
    def config_shown(self):
        return self.gui.window_shown("SANDOCK - Configuration")

    def test_config_button_and_close_box_of_the_configuration_window(self):
        g = self.gui
        g.xclick("MainConfig")
        wait_until(self.config_shown, what="the configuration window")
        g.close_request("SANDOCK - Configuration")
        wait_until(lambda: not self.config_shown(), what="the configuration window to hide")
        # Hidden, not destroyed: it comes back with its content.
        g.xclick("MainConfig")
        wait_until(self.config_shown, what="the configuration window again")
        self.assertEqual(g.text("GenSampleName"), "shady")

    def test_typed_keys_are_filtered(self):
        g = self.gui
        g.xclick("MainConfig")
        wait_until(self.config_shown, what="the configuration window")
        g.wait_config_measured()
        g.xclick("GenSampleName")
        g.xkey("End")
        g.xtype("X-y z")
        wait_until(lambda: g.text("GenSampleName") == "shadyXyz", what="the filtered sample name")
        wait_until(lambda: g.title().endswith("*]"), what="the modified marker")
        # A numeric field takes digits only.
        g.xclick("GenStartTimeout")
        g.xkey("End")
        g.xtype("a5")
        wait_until(lambda: g.text("GenStartTimeout") == "605", what="the digits-only field")

    def test_close_box_of_the_list_requester_chooses_nothing(self):
        g = self.gui
        g.xclick("MainSourceChooser")
        wait_until(lambda: g.list_requester() is not None, what="the list requester")

        # A close request that reaches the requester before it handles its first events may be lost, as
        # with a window manager; like a user, ask again until it is gone.
        def closed():
            if g.list_requester() is None:
                return True
            try:
                g.close_request("=Sandock")
            except Exception:
                pass  # it went away meanwhile
            return False

        wait_until(closed, what="the list requester to close")
        self.assertEqual(g.text("MainSource"), "")
        # The main window works on: an edit still marks the profile.
        g.xclick("MainDescription")
        g.xtype("x")
        wait_until(lambda: g.title().endswith("*]"), what="the modified marker")

    def test_escape_closes_the_list_requester_without_a_choice(self):
        g = self.gui
        g.xclick("MainSourceChooser")
        wait_until(lambda: g.list_requester() is not None, what="the list requester")
        g.xkey("Escape")
        wait_until(lambda: g.list_requester() is None, what="the list requester to close on Escape")
        self.assertEqual(g.text("MainSource"), "")

    def focused(self, description):
        import pyatspi
        obj = self.gui.find(description)
        if obj is None:
            return False
        if obj.getState().contains(pyatspi.STATE_FOCUSED):
            return True
        return pyatspi.findDescendant(obj, lambda x: x is not None and x.getState().contains(pyatspi.STATE_FOCUSED)) \
            is not None

    def test_tab_follows_the_visual_order(self):
        g = self.gui
        # STOP is disabled while no worker runs, so Tab passes it by.
        order = ["MainSource", "MainSourceChooser", "MainPersistence", "MainOverride", "MainAutoReset",
                 "MainDescription", "MainConfig", "MainReset", "MainStart", "MainLog"]
        g.xclick("MainSource")
        wait_until(lambda: self.focused("MainSource"), what="focus in MainSource")
        for name in order[1:]:
            g.xkey("Tab")
            wait_until(lambda: self.focused(name), what="focus in " + name)

    def test_close_box_of_the_main_window_quits(self):
        g = self.gui
        g.close_request("Sandock 2.1 [")
        self.assertEqual(g.proc.wait(30), 0)

    def test_close_box_with_unsaved_changes_can_be_cancelled(self):
        g = self.gui
        g.xclick("MainDescription")
        g.xtype("abc")
        wait_until(lambda: g.title().endswith("*]"), what="the modified marker")
        g.close_request("Sandock 2.1 [")
        g.answer("Configuration has been changed. Do you want to save it now?", "Cancel")
        self.assertIsNone(g.proc.poll())
        g.close_request("Sandock 2.1 [")
        g.answer("Configuration has been changed. Do you want to save it now?", "No")
        self.assertEqual(g.proc.wait(30), 0)
        self.assertNotIn(b"abc", g.read("default.pref"))


if __name__ == "__main__":
    unittest.main()
