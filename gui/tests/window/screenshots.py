"""Takes the screenshots of the user documentation from the real sandock-gui:
    bash gui/tests/window/run.sh build/bin/sandock-gui build/bin/sandock-gui-xtool \\
        gui/tests/window/screenshots.py docs/images
"""
import os
import sys
import subprocess

import pyatspi

from guidriver import Gui, wait_until

out = os.path.join(os.environ.get("SANDOCK_CALLER_DIR", "."), sys.argv[1] if len(sys.argv) > 1 else ".")
os.makedirs(out, exist_ok=True)

gui = Gui()
os.makedirs(gui.dir, exist_ok=True)
# A profile in the middle of a run, with a few log lines.
default = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "screenshot_profile.pref")).read()
with open(gui.path("default.pref"), "w") as f:
    f.write(default)
with open(gui.path("default.pref.log"), "w") as f:
    f.write("2026/12/13 - 09:12:01 | Configuration saved\n"
            "2026/12/13 - 09:12:09 | Sample-Source changed => Analysis resetted\n"
            "2026/12/13 - 09:14:30 | Analysis started (pass 1, 20 samples)\n"
            "2026/12/13 - 09:19:55 | /srv/samples/invoice.pdf: done as pdf\n"
            "2026/12/13 - 09:25:12 | /srv/samples/update.exe: done as exe\n")
try:
    gui.start()
    wait_until(lambda: len(gui.log_rows()) == 5, what="the five log rows")
    gui.steady_shot(os.path.join(out, "gui-main.png"), "Sandock 2.1 [")
    gui.click("MainConfig")
    wait_until(lambda: gui.window_shown("SANDOCK - Configuration"), what="the configuration window")
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)  # no hover highlight in the pictures
    config = gui.frame("SANDOCK - Configuration")
    for tab, name in [("General Settings", "general"), ("Researcher Scripting", "researcher"),
                      ("Proband Scripting", "proband"), ("Sample-Types", "types")]:
        gui.select_tab(config, tab)
        gui.steady_shot(os.path.join(out, "gui-config-%s.png" % name), "SANDOCK - Configuration")
    print("screenshots written to", out)
finally:
    gui.stop()
