"""sandock-report in a real headless Chromium: result folders made here (real zip archives, a real
PNG screenshot, the real risk plug-in beside a script plug-in) are reported, opened from file:// and
checked by what the browser shows, types and runs.

Usage: report_browser_test.py SANDOCK_REPORT POSTSANDOCK VELMORPSP
"""
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
from headless_chromium import Browser  # noqa: E402

REPORT, POSTSANDOCK, VELMORPSP = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)

A = "a" * 32  # serious, noteworthy and information findings; a screenshot
B = "b" * 32  # noteworthy only
C = "c" * 32  # a web address in a real zip; information only
D = "d" * 32  # nothing found
E = "e" * 32  # the risk plug-in's serious finding from a process-monitor export

LOG = "<---- 0000000 ----\r\nReceived sandock.pref\r\n\r\n"

# Marks the page with the number of the payload that ran, if any ever does.
PWN = "document.documentElement.setAttribute('data-pwned','{}')"


def png(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sandock-report-test-")
        self.bin = os.path.join(self.root, "bin")
        self.results = os.path.join(self.root, "results")
        self.home = os.path.join(self.root, "home")
        for d in (self.bin, self.results, self.home, os.path.join(self.home, ".sandock"),
                  os.path.join(self.root, "tmp")):
            os.makedirs(d)
        # Both programs take the plug-ins next to themselves: the same folder for both.
        for prog in (REPORT, POSTSANDOCK):
            shutil.copy(prog, self.bin)
        os.symlink(os.path.abspath(VELMORPSP), os.path.join(self.bin, "velmorpsp.psp"))
        # A plug-in that reports the lines of a sample's "findings.txt" as they are.
        lines = os.path.join(self.bin, "linespsp.bat")
        with open(lines, "w") as f:
            f.write('#!/bin/sh\ncase "$1" in *++findings.txt) cat -- "$1";; esac\nexit 0\n')
        os.chmod(lines, stat.S_IRWXU)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=os.path.join(self.root, "tmp"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    # --- fixtures ------------------------------------------------------------------------------------

    def write(self, name, content, folder=None):
        path = os.path.join(folder or self.results, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def sample(self, md5, type_, findings=None, files=None):
        prefix = f"{md5}++00+{type_}"
        self.write(prefix + "++sandock.log2", LOG)
        if findings is not None:
            self.write(prefix + "++findings.txt", "".join(line + "\n" for line in findings))
        for name, content in (files or {}).items():
            self.write(prefix + "++" + name, content)
        return prefix

    def standard_fixture(self):
        self.write("_analysis_.txt", "configuration = fixture.pref\nrundescription = Nightly triage batch\n")
        with open(os.path.join(self.home, ".sandock", "fixture.pref.log"), "w") as f:
            f.write("2026/12/13 - 10:00:00 | *****\n"
                    "2026/12/13 - 10:00:00 | Analysing:   /samples/invoice-march.exe\n"
                    f"2026/12/13 - 10:00:00 | MD5:         {A}\n"
                    "2026/12/13 - 10:00:00 | File-Tool:   PE32 executable (GUI) Intel 80386, for MS Windows\n")
        self.sample(A, "exe", ["a;Dropped a service", "w;Wrote an executable", "i;Wrote a file",
                               "i;Read the registry"],
                    {"screenshot.png": png(64, 48, (255, 0, 255))})
        self.sample(B, "exe", ["w;Noteworthy only"])
        prefix = self.sample(C, "URL", ["i;Information only"])
        with zipfile.ZipFile(os.path.join(self.results, prefix + ".zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(prefix + "++sample.url", "http://landing.example.test/start?x=1\r\n")
        self.sample(D, "exe", [])

    def run_report(self, *args, check=True):
        p = subprocess.run([os.path.join(self.bin, "sandock-report"), *args], env=self.env, capture_output=True,
                           text=True, timeout=120)
        if check:
            self.assertEqual(p.returncode, 0, p.stderr)
        return p

    def open(self, html, fragment="", width=1280):
        page = self.browser.open("file://" + html + fragment, width=width)
        page.wait("document.readyState === 'complete' && document.documentElement.hasAttribute('data-ready')")
        return page

    def visible(self, page):
        return page.eval("Array.from(document.querySelectorAll('section.sample'))"
                         ".filter(s => !s.hidden && s.offsetParent !== null).map(s => s.id)")

    # --- tests ---------------------------------------------------------------------------------------

    def test_counts_order_and_details(self):
        self.standard_fixture()
        out = self.run_report(self.results).stdout.split()
        html = os.path.join(self.results, "report.html")
        self.assertEqual(out, [os.path.join(self.results, "report.json"), html])
        page = self.open(html)
        counts = page.eval("Object.fromEntries(Array.from(document.querySelectorAll('.counts li'))"
                           ".map(li => [li.id, li.querySelector('b').textContent]))")
        self.assertEqual(counts, {"count-samples": "4", "count-lvl-a": "1", "count-lvl-w": "2", "count-lvl-i": "3"})
        # Serious first, then noteworthy, information, nothing found.
        self.assertEqual([s.split("++")[0] for s in self.visible(page)], ["s-" + A, "s-" + B, "s-" + C, "s-" + D])
        levels = page.eval("Array.from(document.querySelectorAll('section.sample')).map(s => s.dataset.level)")
        self.assertEqual(levels, ["a", "w", "i", "none"])
        header = page.eval("document.querySelector('header').innerText")
        for text in ("fixture.pref", "Nightly triage batch"):
            self.assertIn(text, header)
        first = page.eval("document.querySelector('section.sample').innerText")
        for text in ("invoice-march.exe", "PE32 executable", "Dropped a service", "Wrote an executable"):
            self.assertIn(text, first)
        # The level's colour: the serious group is drawn in the serious colour.
        self.assertEqual(page.eval("getComputedStyle(document.querySelector('.group.lvl-a summary')).color"),
                         "rgb(179, 38, 30)")
        url = page.eval(f"document.getElementById('s-{C}++00+URL').querySelector('dd a').href")
        self.assertEqual(url, "http://landing.example.test/start?x=1")
        # The archive link points at the real file, relative to the page.
        zip_href = page.eval(f"Array.from(document.getElementById('s-{C}++00+URL').querySelectorAll('a'))"
                             ".map(a => a.href).filter(h => h.endsWith('.zip'))")
        self.assertEqual(zip_href, ["file://" + os.path.join(self.results, f"{C}++00+URL.zip")])
        # The extracted copy was removed again, the folder holds only what it held plus the report.
        self.assertEqual(os.listdir(os.path.join(self.root, "tmp")), [])

    def test_filter_box_and_serious_switch(self):
        self.standard_fixture()
        self.run_report(self.results)
        html = os.path.join(self.results, "report.html")
        page = self.open(html)
        self.assertEqual(len(self.visible(page)), 4)
        page.type("#filter", "noteworthy ONLY")
        self.assertEqual(self.visible(page), [f"s-{B}++00+exe"])
        self.assertEqual(page.eval("document.getElementById('shown').textContent"), "1 of 4 samples shown")
        page.eval("document.getElementById('filter').value = ''; document.getElementById('filter')"
                  ".dispatchEvent(new Event('input'))")
        page.type("#filter", "landing.example")
        self.assertEqual(self.visible(page), [f"s-{C}++00+URL"])
        page.eval("document.getElementById('filter').value = ''; document.getElementById('filter')"
                  ".dispatchEvent(new Event('input'))")
        page.click("#serious")
        self.assertEqual(self.visible(page), [f"s-{A}++00+exe"])
        # The choice lives in the address, so a link or a reload shows the same selection.
        self.assertEqual(page.eval("location.hash"), "#serious")
        again = self.open(html, "#filter=wrote%20a&serious")
        self.assertEqual(self.visible(again), [f"s-{A}++00+exe"])
        self.assertTrue(again.eval("document.getElementById('serious').checked"))

    def test_long_lists_wait_in_the_data_block(self):
        serious = [f"a;Serious line {n:03d}" for n in range(120)]
        self.sample(A, "exe", serious + ["i;Info one", "i;Info two", "i;needle in the information"])
        self.sample(B, "exe", ["w;Something else"])
        self.run_report(self.results)
        page = self.open(os.path.join(self.results, "report.html"))
        group = f"document.getElementById('s-{A}++00+exe').querySelector"
        self.assertEqual(page.eval(f"{group}('.group.lvl-a').querySelectorAll('li').length"), 20)
        self.assertEqual(page.eval(f"{group}('.group.lvl-i').querySelectorAll('li').length"), 0)
        self.assertEqual(page.eval(f"{group}('button.more').textContent"), "Show all 120")
        # Lines not yet shown are found by the filter all the same.
        page.type("#filter", "needle")
        self.assertEqual(self.visible(page), [f"s-{A}++00+exe"])
        page.click(f"#s-{A}\\+\\+00\\+exe button.more")
        texts = page.eval(f"Array.from({group}('.group.lvl-a').querySelectorAll('li')).map(li => li.textContent)")
        self.assertEqual(texts, [line[2:] for line in serious])
        self.assertIsNone(page.eval(f"{group}('button.more')"))
        page.click(f"#s-{A}\\+\\+00\\+exe .group.lvl-i summary")
        page.wait(f"{group}('.group.lvl-i').querySelectorAll('li').length === 3")

    def test_screenshot_thumbnail_loads_lazily_and_opens_full_size(self):
        self.standard_fixture()
        out = os.path.join(self.root, "elsewhere", "report")
        self.run_report(self.results, "-o", out)
        page = self.open(os.path.join(out, "report.html"))
        img = "document.querySelector('.shots img')"
        self.assertEqual(page.eval(f"{img}.loading"), "lazy")
        page.eval(f"{img}.scrollIntoView()")
        self.assertEqual(page.wait(f"{img}.complete && {img}.naturalWidth"), 64)
        shot = os.path.join(self.results, f"{A}++00+exe++screenshot.png")
        self.assertEqual(page.eval(f"{img}.closest('a').href"), "file://" + shot)
        self.assertEqual(page.eval(f"{img}.getAttribute('src')"), f"../../results/{A}++00+exe++screenshot.png")

    def test_readable_at_phone_width(self):
        self.standard_fixture()
        # A long unbroken finding must wrap instead of widening the page.
        self.sample("f" * 32, "exe", ["a;" + "C:\\" + "x" * 400])
        self.run_report(self.results)
        for width in (1280, 390):
            page = self.open(os.path.join(self.results, "report.html"), width=width)
            self.assertLessEqual(page.eval("document.documentElement.scrollWidth"), width, width)
            self.assertLessEqual(page.eval("document.querySelector('.shots img').getBoundingClientRect().right"),
                                 width)

    def test_hostile_texts_stay_text(self):
        payloads = [
            f'<img src=x onerror="{PWN.format(1)}">',
            f"</script><script>{PWN.format(2)}</script>",
            f"\"'><svg onload={PWN.format(3)}>",
            "javascript:" + PWN.format(4),
        ]
        self.write("_analysis_.txt", f"configuration = <b>x</b>\nrundescription = {payloads[1]}\n")
        prefix = self.sample(A, "exe", ["a;" + p for p in payloads] + ["w;" + p for p in payloads]
                             + ["i;" + p for p in payloads])
        # File names from the guest: markup, quotes and a new line in the name.
        self.write(f"{prefix}++<img src=x onerror={PWN.format(5)}>\"'\nx.png", png(4, 4, (0, 0, 0)))
        self.write(f"{prefix}++\"><a href=javascript:{PWN.format(6)}>y.txt", "x")
        # Web addresses that are not http, https or ftp, hidden in a URL sample's copy.
        for md5, addr in (("1" * 32, "javascript://%0A" + PWN.format(7)), ("2" * 32, "JaVaScRiPt://x"),
                          ("3" * 32, "data://text/html,<script>" + PWN.format(8) + "</script>"),
                          ("4" * 32, " javascript://x")):
            p = self.sample(md5, "URL", ["i;" + addr])
            with zipfile.ZipFile(os.path.join(self.results, p + ".zip"), "w") as z:
                z.writestr(p + "++sample.url", addr + "\r\n")
        self.run_report(self.results)
        page = self.open(os.path.join(self.results, "report.html"))
        page.eval("window.scrollTo(0, document.body.scrollHeight)")
        page.eval("document.querySelectorAll('details').forEach(d => d.open = true)")
        # The information group's lines come from the page's data block when it opens.
        page.wait(f"document.querySelectorAll('.group.lvl-i li').length === {len(payloads) + 4}")
        page.wait("Array.from(document.images).every(i => i.complete)")
        self.assertIsNone(page.eval("document.documentElement.getAttribute('data-pwned')"))
        self.assertEqual(page.eval("document.querySelectorAll('script:not([type=\"application/json\"])').length"), 1)
        self.assertTrue(page.eval("typeof JSON.parse(document.getElementById('findings-data').textContent)"
                                  " === 'object'"))
        self.assertEqual(page.eval("document.querySelectorAll('svg, main img:not(.shots img), [onerror], [onload]')"
                                   ".length"), 0)
        hrefs = page.eval("Array.from(document.querySelectorAll('[href]')).map(a => a.getAttribute('href'))")
        self.assertTrue(hrefs)
        for h in hrefs:
            self.assertFalse(h.strip().lower().startswith(("javascript:", "data:")), h)
        text = page.eval("document.body.innerText")
        for p in payloads:
            self.assertIn(p, text)
        self.assertIn("JaVaScRiPt://x", text)
        # The file names are links to the files themselves.
        name = f"{prefix}++\"><a href=javascript:{PWN.format(6)}>y.txt"
        self.assertIn("file://" + self.results + "/" + urllib.parse.quote(name, safe="+"),
                      page.eval("Array.from(document.links).map(a => a.href)"))

    def test_json_holds_every_finding_postsandock_prints(self):
        self.standard_fixture()
        # The real risk plug-in's serious finding from a process-monitor export.
        self.sample(E, "exe", None, {"procmon.csv": (
            '"Time of Day","Process Name","PID","Operation","Path","Result","Detail"\r\n'
            '"10:00:00","x.exe","1","WriteFile","C:\\WINDOWS\\system32\\evil.dll","SUCCESS",""\r\n')})
        self.run_report(self.results, "--json-only")
        self.assertFalse(os.path.exists(os.path.join(self.results, "report.html")))
        with open(os.path.join(self.results, "report.json"), encoding="utf-8") as f:
            doc = json.load(f)
        p = subprocess.run([os.path.join(self.bin, "postsandock"), self.results], env=self.env, capture_output=True,
                           text=True, timeout=120, check=True)
        printed = [line for line in p.stdout.splitlines() if not line.startswith("#")]
        self.assertGreater(len(printed), 8)
        by_md5 = {s["md5"]: s for s in doc["samples"]}
        for line in printed:
            md5, date, address, finding = line.split(";", 3)
            s = by_md5[md5]
            self.assertIn(finding, [f["line"] for f in s["findings"]], line)
            self.assertEqual(address, s["address"] or "")
            day, time_ = date.split("-")
            self.assertEqual(day.replace("/", "-") + "T" + time_ + "Z", s["log_time"])
        # ... and nothing that postsandock does not print.
        self.assertEqual(sum(len(s["findings"]) for s in doc["samples"]), len(printed))
        self.assertIn({"level": "a", "text": 'Writing to executable "C:\\WINDOWS\\system32\\evil.dll" in a risky place',
                       "line": 'a;Writing to executable "C:\\WINDOWS\\system32\\evil.dll" in a risky place',
                       "plugin": "velmorpsp.psp"}, by_md5[E]["findings"])
        self.assertEqual(doc["counts"]["samples"], 5)
        self.assertEqual(doc["run"]["configuration"], "fixture.pref")
        self.assertEqual(by_md5[A]["original_path"], "/samples/invoice-march.exe")
        self.assertEqual([s["level"] for s in doc["samples"]], ["a", "a", "w", "i", "none"])
        shot = [f for f in by_md5[A]["files"] if f["screenshot"]]
        self.assertEqual([f["name"] for f in shot], [f"{A}++00+exe++screenshot.png"])

    def test_unreadable_folder_is_one_clear_line(self):
        p = self.run_report(os.path.join(self.root, "missing"), check=False)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(len(p.stderr.splitlines()), 1)
        self.assertIn("missing", p.stderr)
        p = self.run_report(check=False)
        self.assertEqual(p.returncode, 2)
        self.assertIn("Usage: sandock-report", p.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
