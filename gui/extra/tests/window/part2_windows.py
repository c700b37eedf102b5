"""Window tests of the second GUI module: the real sandock-gui under Xvfb.
   part2_windows.py CASE --gui PATH [--shots DIR]"""
import argparse
import os
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Failure, Session, check, wait_for  # noqa: E402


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
        s.shot(os.path.join(shots, "gui-sample-types.png"), "SANDOCK - Configuration")
    s.menu("File", "Save configuration")
    text = wait_for("saved profile", lambda: "[type-mycopy]" in s.profile() and s.profile())
    check("description = copied from exe" in text, "copy's description not saved")
    check("[type-New]" not in text, "removed type saved")
    check(text.count("[type-exe]") == 1, "original type lost")


CASES = {"types": case_types}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--gui", required=True)
    ap.add_argument("--shot-tool")
    ap.add_argument("--shots")
    args = ap.parse_args()
    kwargs = {}
    if args.case == "wizard":
        kwargs["fake_vboxmanage"] = FAKE_VBOXMANAGE
    with Session(args.gui, **kwargs) as s:
        s.shot_tool = args.shot_tool
        try:
            CASES[args.case](s, args.shots)
        except Failure as e:
            print("FAILED:", e)
            return 1
    print("passed:", args.case)
    return 0


FAKE_VBOXMANAGE = ""

if __name__ == "__main__":
    sys.exit(main())
