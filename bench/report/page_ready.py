#!/usr/bin/env python3
"""Opens a report in headless Chromium (fresh profile, 1280 x 800) and prints how long it took until
the page was usable: navigation start to the report's script having run (its filter works then), and
to the load event. Also types into the filter box and times the filtering.

Usage: page_ready.py REPORT_HTML [RUNS]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from headless_chromium import Browser  # noqa: E402


def main():
    html = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with Browser() as b:
        for i in range(runs):
            start = time.monotonic()
            page = b.open("file://" + html)
            page.wait("document.documentElement.hasAttribute('data-ready')", timeout=300)
            wall = time.monotonic() - start
            page.wait("document.readyState === 'complete'", timeout=300)
            t = page.eval("""(function () { var n = performance.getEntriesByType('navigation')[0];
                return [n.domInteractive, n.domContentLoadedEventEnd, n.loadEventEnd,
                        +document.documentElement.getAttribute('data-ready'),
                        document.querySelectorAll('section.sample').length,
                        Array.from(document.images).filter(i => i.complete).length, document.images.length]; })()""")
            page.type("#filter", "suspicious")
            f0 = time.monotonic()
            shown = page.wait("document.getElementById('shown').textContent.indexOf(' of ') > 0 && "
                              "document.getElementById('shown').textContent")
            filt = time.monotonic() - f0
            print(f"run {i + 1}: ready (script done) {t[3] / 1000:.2f} s, DOMContentLoaded {t[1] / 1000:.2f} s, "
                  f"load {t[2] / 1000:.2f} s after navigation start; {wall:.2f} s wall from the open command; "
                  f"{t[4]} samples, {t[5]} of {t[6]} images loaded at first view; filter typed: {filt:.2f} s "
                  f"({shown})")
            page.call("Page.close")


if __name__ == "__main__":
    main()
