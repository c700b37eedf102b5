"""Window tests of the second GUI module: the real sandock-gui under Xvfb.
   config_windows.py CASE --gui PATH --xtool PATH [--shots DIR]"""
import argparse
import os
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from config_harness import Failure, Session, check, wait_for  # noqa: E402


def open_config(s, tab):
    s.press(s.find("MainConfig"))
    config = wait_for("configuration window", lambda: s.window("SANDOCK - Configuration"))
    tabs = s.find_role(config, pyatspi.ROLE_PAGE_TAB_LIST)
    names = [tabs.getChildAtIndex(i).name for i in range(tabs.childCount)]
    tabs.querySelection().selectChild(names.index(tab))
    s.settle()
    return config


def type_row(s, config, name):
    table = s.find("TypList", config)
    return wait_for("row " + name, lambda: s.find_role(table, pyatspi.ROLE_TABLE_CELL, name))


def select_type(s, config, name):
    s.click_at(type_row(s, config, name), within=s.find("TypList", config))
    wait_for("type %s shown" % name, lambda: s.text(s.find("TypName", config)) == name)


def case_types(s, shots):
    config = open_config(s, "Sample-Types")
    select_type(s, config, "exe")
    # Copy: Add with Yes in the copy question.
    s.press(s.find("TypAdd", config))
    s.answer(s.dialog("Sandock", "copy the actual shown values"), "Yes")
    wait_for("the copy's row", lambda: s.text(s.find("TypName", config)) == "Copy_of_exe")
    check(type_row(s, config, "Copy_of_exe") is not None, "no Copy_of_exe row")
    # Rename: the hyphen is filtered at once, the row follows.
    s.set_text(s.find("TypName", config), "my-copy")
    wait_for("filtered name", lambda: s.text(s.find("TypName", config)) == "mycopy")
    wait_for("renamed row", lambda: type_row(s, config, "mycopy"))
    s.set_text(s.find("TypDescription", config), "copied from exe")
    # A new type: Add with No.
    s.press(s.find("TypAdd", config))
    s.answer(s.dialog("Sandock", "copy the actual shown values"), "No")
    wait_for("the new type", lambda: s.text(s.find("TypName", config)) == "New")
    check(s.text(s.find("TypDescription", config)) == "Give it a fitting name!", "new type's description")
    # Remove it again.
    s.press(s.find("TypRemove", config))
    s.answer(s.dialog("Sandock", "Really remove sample-type New"), "Yes")
    wait_for("detail fields disabled", lambda: not s.find("TypName", config).getState().contains(pyatspi.STATE_SENSITIVE))
    check(not s.find("TypDownload", config).getState().contains(pyatspi.STATE_SENSITIVE), "Download enabled")
    if shots:
        select_type(s, config, "mycopy")
        s.xdotool("mousemove", 1, 1)
        wait_for("no tooltip", lambda: not s.tooltip_shown(), timeout=10)
        s.shot(os.path.join(shots, "gui-sample-types.png"), "SANDOCK - Configuration")
    s.menu("File", "Save configuration")
    text = wait_for("saved profile", lambda: "[type-mycopy]" in s.profile() and s.profile())
    check("description = copied from exe" in text, "copy's description not saved")
    check("[type-New]" not in text, "removed type saved")
    check(text.count("[type-exe]") == 1, "original type lost")


def colours(s, window_title, window, control):
    """(red, green, white, dark) pixel counts of a control, from a screenshot of its window."""
    path = os.path.join(s.home, "shot-%d.png" % time.time_ns())
    s.shot(path, window_title)
    wx, wy, _, _ = s.extents(window)
    x, y, w, h = s.extents(control)
    counts = s.count_colours(path, x - wx, y - wy, w, h)
    os.unlink(path)
    return counts


def red_pixels(s, window_title, window, control):
    return colours(s, window_title, window, control)[0]


def green_pixels(s, window_title, window, control):
    return colours(s, window_title, window, control)[1]


def case_check(s, shots):
    config = open_config(s, "General Settings")
    missing = os.path.join(s.home, "missing") + "/"
    results = os.path.join(s.home, "results") + "/"
    os.makedirs(results)
    s.set_text(s.find("GenFtp", config), missing)
    s.set_text(s.find("GenResults", config), results)
    s.set_text(s.find("GenVmInstance", config), "0b5e8a7c-3d1f-4a6e-9c2b-7f1d2e3a4b5c")
    label = s.find("GenFtpLabel", config)
    check(red_pixels(s, "SANDOCK - Configuration", config, label) == 0, "label red before the check")
    s.press(s.find("CfgCheck", config))
    result = s.find("CfgCheckResult", config)
    expect = "Error: Cannot write to directory '%s'!" % missing
    wait_for("check result", lambda: s.text(result) == expect)
    s.settle()
    check(red_pixels(s, "SANDOCK - Configuration", config, label) > 10, "FTP label not red")
    check(red_pixels(s, "SANDOCK - Configuration", config, result) > 10, "result not red")
    if shots:
        s.xdotool("mousemove", 1, 1)  # no tooltip over the picture
        wait_for("no tooltip", lambda: not s.tooltip_shown(), timeout=10)
        s.shot(os.path.join(shots, "gui-check-result.png"), "SANDOCK - Configuration")
    # Fixed: the label turns black again and the result reads OK in green.
    os.makedirs(missing)
    s.press(s.find("CfgCheck", config))
    wait_for("second result", lambda: s.text(result) == "OK")
    s.settle()
    check(red_pixels(s, "SANDOCK - Configuration", config, label) == 0, "FTP label still red")
    check(green_pixels(s, "SANDOCK - Configuration", config, result) > 10, "OK not green")


def case_wizard(s, shots):
    config = open_config(s, "General Settings")
    field = s.find("GenVmInstance", config)
    s.press(s.find("GenVmChooser", config))

    def requester():
        for w in s.windows():
            if w is not None and w.name == "SANDOCK - Configuration" and w != config and \
                    s.find_all(w, lambda o: o.getRole() == pyatspi.ROLE_LABEL and o.name == "Select virtual machine ..."):
                return w
        return None
    req = wait_for("machine list", requester)
    table = s.find_role(req, pyatspi.ROLE_TREE_TABLE) or s.find_role(req, pyatspi.ROLE_TABLE)
    cell = wait_for("row My VM", lambda: s.find_role(table, pyatspi.ROLE_TABLE_CELL, "My VM"))
    check(s.find_role(table, pyatspi.ROLE_TABLE_CELL, "3e81bdaf-6042-4d91-af5e-a2405b6d7e8f") is not None,
          "UUID column missing")
    s.click_at(cell, within=table)
    s.settle()
    s.click_at(cell, double=True, within=table)
    wait_for("UUID in the field", lambda: s.text(field) == "3e81bdaf-6042-4d91-af5e-a2405b6d7e8f")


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


def press_f1(s, control):
    control = s.inner_text(control)
    control.queryComponent().grabFocus()
    wait_for("focus", lambda: control.getState().contains(pyatspi.STATE_FOCUSED))
    s.xdotool("windowfocus", "--sync", s.window_id("SANDOCK - Configuration"))
    s.xdotool("key", "F1")


def case_preview(s, shots):
    config = open_config(s, "General Settings")
    s.set_text(s.find("GenFtp", config), "/srv/ftp/")
    tabs = s.find_role(config, pyatspi.ROLE_PAGE_TAB_LIST)
    tabs.querySelection().selectChild(1)
    s.settle()
    editor = s.find("ResBefore", config)
    s.set_text(editor, "cp %SAMPLE%.txt /x")
    press_f1(s, editor)
    box = s.dialog("Script-Preview", "a3cca2b2aa1e3b5b3b5aad99a8529074++00+exe.txt")
    labels = s.find_all(box, lambda o: o.getRole() == pyatspi.ROLE_LABEL and "***" in (o.name or ""))
    check(labels and labels[0].name == "*** Current working directory = /srv/ftp/ ***\n\n"
          "cp a3cca2b2aa1e3b5b3b5aad99a8529074++00+exe.txt /x", "preview text: %r" % (labels and labels[0].name))
    s.answer(box, "OK")
    # F1 in a one-line field shows nothing.
    every = s.find("ResEvery", config)
    press_f1(s, every)
    time.sleep(1.5)
    check(all(w is None or w.getRole() != pyatspi.ROLE_ALERT or not w.getState().contains(pyatspi.STATE_SHOWING)
              for w in s.windows()), "a box for a one-line field")


def case_tooltips(s, shots):
    config_button = s.find("MainConfig")
    s.hover(config_button)
    wait_for("tooltip shown", s.tooltip_shown, timeout=5)
    s.menu("Help", "Disable tooltips")
    wait_for("menu text", lambda: s.find_role(s.main, pyatspi.ROLE_MENU_ITEM, "Enable tooltips"))
    check("show_tooltips = 0" in open(os.path.join(s.home, ".sandock", "sandock.dat")).read(), "setting not written")
    s.xdotool("mousemove", 5, 5)
    wait_for("earlier tooltip gone", lambda: not s.tooltip_shown(), timeout=10)
    s.hover(config_button)
    time.sleep(2.5)
    check(not s.tooltip_shown(), "tooltip while switched off")
    s.menu("Help", "Enable tooltips")
    wait_for("menu text", lambda: s.find_role(s.main, pyatspi.ROLE_MENU_ITEM, "Disable tooltips"))
    s.hover(config_button)
    wait_for("tooltip shown again", s.tooltip_shown, timeout=5)


def case_resize(s, shots):
    config = s.find("MainConfig")
    start = s.find("MainStart")
    source = s.find("MainSource")
    x0, _, _, _ = s.extents(config)
    sx0, _, _, _ = s.extents(start)
    _, _, fw0, _ = s.extents(source)
    wid = s.window_id("Sandock 2.1")
    _, _, w, h = s.extents(s.main)
    s.xdotool("windowsize", "--sync", wid, w + 100, h)
    wait_for("Config moved", lambda: s.extents(config)[0] == x0 + 100)
    check(s.extents(start)[0] == sx0, "START moved")
    check(s.extents(source)[2] == fw0 + 100, "Sample-Source field not 100 pixels wider")
    s.xdotool("windowsize", "--sync", wid, w, h)
    wait_for("Config back", lambda: s.extents(config)[0] == x0)
    check(s.extents(source)[2] == fw0, "Sample-Source field not back")
    # The configuration window 90 pixels taller before its Researcher tab was ever opened: the three
    # editors there share the growth in thirds all the same.
    cfg = open_config(s, "General Settings")
    cwid = s.window_id("SANDOCK - Configuration")
    _, _, cw, ch = s.extents(cfg)
    check((cw, ch) == (800, 540), "configuration window is %dx%d" % (cw, ch))
    s.settle(1.0)
    # Heights as the accessibility bus reports them (the editor's frame), taken while the tab is hidden.
    heights0 = [s.extents(s.find(n, cfg))[3] for n in ("ResBefore", "ResWhile", "ResAfter")]
    s.xdotool("windowsize", "--sync", cwid, cw, ch + 90)
    check_button = s.find("CfgCheck", cfg)
    wait_for("Check moved down", lambda: s.extents(check_button)[1] - s.extents(cfg)[1] == 500 + 90)
    tabs = s.find_role(cfg, pyatspi.ROLE_PAGE_TAB_LIST)
    tabs.querySelection().selectChild(1)
    s.settle()
    oy = s.extents(s.find("ResBefore", cfg))[1]
    before, while_, after = (s.extents(s.find(n, cfg)) for n in ("ResBefore", "ResWhile", "ResAfter"))
    heights = [before[3], while_[3], after[3]]
    check(heights == [h + 30 for h in heights0], "editor heights %r, were %r" % (heights, heights0))
    check(while_[1] - oy == 150 + 30 and after[1] - oy == 300 + 60, "editors not moved by 30 and 60")


def case_about(s, shots):
    s.menu("Help", "About ...")
    about = wait_for("About window", lambda: next((w for w in s.windows() if w is not None and w.name == "Sandock"), None))
    _, _, w, h = s.extents(about)
    check((w, h) == (609, 382), "About window is %dx%d" % (w, h))
    # The version line is drawn onto the picture: black text on white at (10, 354). Both windows' titles
    # begin with "Sandock", so take the screen and cut the About window out of it.
    path = os.path.join(s.home, "screen.png")
    s.settle()
    s.shot(path, "")
    ax, ay, _, _ = s.extents(about)
    _, _, white, dark = s.count_colours(path, ax + 10, ay + 354, 110, 12)
    check(white > 200, "no white text background")
    check(dark > 40, "no black text")
    # A close request of the main window ends the About window and leaves the main window open.
    s.close_request("Sandock 2.1")
    wait_for("About closed", lambda: all(w is None or w.name != "Sandock" for w in s.windows()))
    s.settle(1.0)
    check(s.proc.poll() is None and s.window("Sandock 2.1") is not None, "main window gone")
    # Now a close request of the main window ends the program (nothing was changed).
    s.close_request("Sandock 2.1")
    wait_for("program ended", lambda: s.proc.poll() is not None, timeout=10)


def case_splash(s, shots):
    # Before any other window: the picture without border for five seconds, then the main window.
    splash = wait_for("splash", lambda: next((w for w in s.windows() if w is not None and w.name == "Sandock"), None))
    _, _, w, h = s.extents(splash)
    check((w, h) == (609, 382), "splash is %dx%d" % (w, h))
    check(s.window("Sandock 2.1") is None, "main window during the splash")
    main = wait_for("main window", lambda: s.window("Sandock 2.1"), timeout=20)
    # The splash holds the program for 5000 ms, so the main window cannot come sooner after the launch.
    check(time.time() - s.launched >= 5.0, "splash shorter than five seconds")
    check(all(x is None or x.name != "Sandock" for x in s.windows()), "splash still open")
    check(main.getState().contains(pyatspi.STATE_SHOWING), "main window not shown")


CASES = {"splash": case_splash, "types": case_types, "check": case_check, "wizard": case_wizard, "preview": case_preview,
         "tooltips": case_tooltips, "resize": case_resize, "about": case_about}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--gui", required=True)
    ap.add_argument("--xtool", required=True)
    ap.add_argument("--colours", required=True)
    ap.add_argument("--shots")
    args = ap.parse_args()
    kwargs = {}
    if args.case == "wizard":
        kwargs["fake_vboxmanage"] = FAKE_VBOXMANAGE
    if args.case == "splash":
        kwargs["extra_env"] = {"SANDOCK_NO_SPLASH": "0"}
        kwargs["wait_main"] = False
    try:
        session = Session(args.gui, **kwargs)
    except Failure as e:
        if "accessibility bus" in str(e):
            print("FAILED:", e)
            return 75  # the bus, not the program: run_config_case.sh tries once more
        raise
    with session as s:
        s.xtool = args.xtool
        s.colours_tool = args.colours
        try:
            CASES[args.case](s, args.shots)
        except Failure as e:
            print("FAILED:", e)
            print(s.gui_log())
            return 1
    print("passed:", args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
