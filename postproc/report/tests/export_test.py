"""sandock-report --misp, --misp-small and --stix: the real program with the real risk plug-in and script
plug-ins over the synthetic example set and small result folders, every export checked by the
validator written from the standards (threat_intel_validator.py).

Usage: export_test.py SANDOCK_REPORT VELMORPSP EXAMPLES_DIR"""

import copy
import glob
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import threat_intel_validator as validator  # noqa: E402

REPORT, VELMORPSP, EXAMPLES = sys.argv[1:4]
del sys.argv[1:4]

EXE = "bddb2536deda1d74617ffb804a8981e7+exe.json"
URL = "020107e6f5e35b250310b55363a1aa81+URL.json"

# The texts of the report's hostile fixture (common/tests/hostile_texts.h, report_browser_test.py).
PWN = "document.documentElement.setAttribute('data-pwned','{}')"
HOSTILE = [
    f'<img src=x onerror="{PWN.format(1)}">',
    f"</script><script>{PWN.format(2)}</script>",
    f"\"'><svg onload={PWN.format(3)}>",
    "javascript:" + PWN.format(4),
    "two\nlines\r\nand a\tTAB",
    "\x1b]0;window title\x07\x1b[2J",
    "C1 \u009b31m control",
    "back\\slash \"quoted\" {\"json\": [1]} $(id) `id` ;|&",
]


def plugin(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, stat.S_IRWXU)


def sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sandock-export-test-")
        self.bin = os.path.join(self.root, "bin")
        self.results = os.path.join(self.root, "results")
        self.out = os.path.join(self.root, "out")
        self.home = os.path.join(self.root, "home")
        for d in (self.bin, self.results, self.home, os.path.join(self.root, "tmp")):
            os.makedirs(d)
        shutil.copy(REPORT, self.bin)
        os.symlink(os.path.abspath(VELMORPSP), os.path.join(self.bin, "velmorpsp.psp"))
        for f in glob.glob(os.path.join(EXAMPLES, "*++*")):
            shutil.copy(f, self.results)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=os.path.join(self.root, "tmp"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def report(self, *args):
        p = subprocess.run([os.path.join(self.bin, "sandock-report"), self.results, "-o", self.out, "--json-only",
                            *args], env=self.env, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p

    def load(self, folder, name):
        with open(os.path.join(self.out, folder, name), "rb") as f:
            raw = f.read()
        raw.decode("utf-8")  # strict: only UTF-8
        return json.loads(raw)

    def assertValid(self, folder, name):
        doc = self.load(folder, name)
        problems = (validator.validate_misp if folder == "misp" else validator.validate_stix)(doc)
        self.assertEqual(problems, [], f"{folder}/{name}")
        return doc

    def test_example_set(self):
        p = self.report("--misp", "--stix", "--tlp", "amber", "--permalink-base", "https://sandock.example/a")
        self.assertIn(os.path.join(self.out, "misp", EXE), p.stdout)
        for name in (EXE, URL):
            self.assertValid("misp", name)
            self.assertValid("stix", name)
        event = self.load("misp", EXE)["Event"]
        self.assertIn("serious findings", event["info"])
        self.assertEqual(event["threat_level_id"], "1")
        self.assertEqual({t["name"] for t in event["Tag"]}, {'sandock:level="serious"', "tlp:amber"})
        attrs = {(a["type"], a["value"]): a for a in event["Attribute"]}
        # The to_ids policy: network indicators yes, local paths and registry values no.
        self.assertTrue(attrs[("domain", "cdn.example-mirror.ru")]["to_ids"])
        self.assertTrue(attrs[("ip-dst", "203.0.113.10")]["to_ids"])
        self.assertTrue(attrs[("url", "http://cdn.example-mirror.ru/payload/stage2.bin")]["to_ids"])
        self.assertFalse(attrs[("filename", r"C:\WINDOWS\system32\wuauhelp.exe")]["to_ids"])
        run_key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run\svchelp"
        self.assertFalse(attrs[("regkey|value", run_key + r"|rundll32.exe C:\Documents and Settings\analyst"
                                                          r"\Local Settings\Temp\svchelp.dll,Start")]["to_ids"])
        objects = {}
        for o in event["Object"]:
            objects.setdefault(o["name"], []).append({a["object_relation"]: a["value"] for a in o["Attribute"]})
        self.assertEqual(objects["process"], [{"command-line": r'"C:\WINDOWS\system32\cmd.exe" /c start wuauhelp.exe'}])
        self.assertEqual(objects["sandbox-report"][0]["permalink"],
                         "https://sandock.example/a/bddb2536deda1d74617ffb804a8981e7+exe")
        self.assertEqual(objects["sandbox-report"][0]["score"], "3")
        # Every finding of report.json is one signature, with its level.
        with open(os.path.join(self.out, "report.json")) as f:
            sample = next(s for s in json.load(f)["samples"] if s["type"] == "exe")
        self.assertEqual(sorted(s["signature"] for s in objects["sb-signature"]),
                         sorted(f["text"] for f in sample["findings"]))
        self.assertIn("level: serious; plug-in: velmorpsp.psp", [s["text"] for s in objects["sb-signature"]])
        # The URL sample: its copy's hashes and size from the archive, its address.
        url_event = self.load("misp", URL)["Event"]
        sample_file = next(o for o in url_event["Object"] if o["name"] == "file")
        relations = {a["object_relation"]: a["value"] for a in sample_file["Attribute"]}
        self.assertEqual(set(relations), {"md5", "sha1", "sha256", "size-in-bytes"})
        self.assertEqual(relations["size-in-bytes"], "47")
        self.assertIn(("url", "http://downloads.example-mirror.ru/setup.html"),
                      {(a["type"], a["value"]) for a in url_event["Attribute"]})

        bundle = self.load("stix", EXE)
        analysis = next(o for o in bundle["objects"] if o["type"] == "malware-analysis")
        self.assertEqual((analysis["product"], analysis["result"]), ("sandock", "malicious"))
        types = {o["type"] for o in bundle["objects"]}
        self.assertTrue({"file", "directory", "domain-name", "ipv4-addr", "url", "windows-registry-key", "process",
                         "note"} <= types, types)
        small = self.report("--misp-small")
        self.assertEqual(small.stderr, "")
        self.assertValid("misp", EXE)

    def test_validator_rejects_broken_documents(self):
        self.report("--misp", "--stix")
        event = self.load("misp", EXE)
        bundle = self.load("stix", EXE)
        self.assertEqual(validator.validate_misp(event), [])
        self.assertEqual(validator.validate_stix(bundle), [])

        def attr(doc, type_):
            return next(a for a in doc["Event"]["Attribute"] if a["type"] == type_)

        def obj(doc, name):
            return next(o for o in doc["Event"]["Object"] if o["name"] == name)

        def sdo(doc, type_):
            return next(o for o in doc["objects"] if o["type"] == type_)

        misp_cases = {
            "no event uuid": lambda d: d["Event"].pop("uuid"),
            "uuid not a UUID": lambda d: attr(d, "domain").update(uuid="not-a-uuid"),
            "domain in a category it cannot stand in": lambda d: attr(d, "domain").update(
                category="Persistence mechanism"),
            "to_ids as a string": lambda d: attr(d, "ip-dst").update(to_ids="1"),
            "timestamp not in seconds": lambda d: d["Event"].update(timestamp="2026-12-14"),
            "threat level out of range": lambda d: d["Event"].update(threat_level_id="5"),
            "empty value": lambda d: attr(d, "url").update(value=""),
            "address that is none": lambda d: attr(d, "ip-dst").update(value="<script>"),
            "unknown type": lambda d: attr(d, "domain").update(type="domain-name"),
            "uuid used twice": lambda d: attr(d, "url").update(uuid=attr(d, "domain")["uuid"]),
            "unknown template": lambda d: obj(d, "process").update(name="proc"),
            "sandbox report without its type": lambda d: obj(d, "sandbox-report")["Attribute"].pop(0),
            "signature without signature": lambda d: obj(d, "sb-signature").update(
                Attribute=[a for a in obj(d, "sb-signature")["Attribute"] if a["object_relation"] != "signature"]),
            "relation of the wrong type": lambda d: obj(d, "file")["Attribute"][0].update(type="sha1"),
            "md5 of the wrong length": lambda d: obj(d, "file")["Attribute"][0].update(value="abc"),
            "object attribute without relation": lambda d: obj(d, "yara" if False else "process")["Attribute"][0].pop(
                "object_relation"),
            "composite without its bar": lambda d: attr(d, "regkey|value").update(value="HKCU\\x"),
        }
        stix_cases = {
            "bundle id malformed": lambda d: d.update(id="bundle--1234"),
            "no spec_version on an SDO": lambda d: sdo(d, "malware-analysis").pop("spec_version"),
            "identifier of another type": lambda d: sdo(d, "domain-name").update(
                id="url--" + sdo(d, "domain-name")["id"].split("--")[1]),
            "timestamp not in the standard's form": lambda d: sdo(d, "note").update(created="2026-12-14 19:03:45"),
            "created not to the millisecond": lambda d: sdo(d, "note").update(created="2026-12-14T19:03:45Z"),
            "modified before created": lambda d: sdo(d, "note").update(modified="2000-01-01T00:00:00.000Z"),
            "analysis without product": lambda d: sdo(d, "malware-analysis").pop("product"),
            "sample_ref dangling": lambda d: sdo(d, "malware-analysis").update(
                sample_ref="file--00000000-0000-4000-8000-000000000000"),
            "sample_ref at a domain": lambda d: sdo(d, "malware-analysis").update(sample_ref=sdo(d, "domain-name")["id"]),
            "observable ref at a note": lambda d: sdo(d, "malware-analysis")["analysis_sco_refs"].append(
                sdo(d, "note")["id"]),
            "note without refs": lambda d: sdo(d, "note").pop("object_refs"),
            "hive abbreviated": lambda d: sdo(d, "windows-registry-key").update(key="HKCU\\Software"),
            "file without hashes or name": lambda d: [sdo(d, "file").pop(k, None) for k in ("hashes", "name")],
            "address that is none": lambda d: sdo(d, "ipv4-addr").update(value="999.1.1.1"),
            "value changed, identifier kept": lambda d: sdo(d, "domain-name").update(value="other.example"),
            "identifier used twice": lambda d: d["objects"].append(copy.deepcopy(sdo(d, "url"))),
            "unknown hash name": lambda d: sdo(d, "file").update(hashes={"md5": "x"}),
        }
        for cases, doc, check in ((misp_cases, event, validator.validate_misp),
                                  (stix_cases, bundle, validator.validate_stix)):
            for name, breaks in cases.items():
                broken = copy.deepcopy(doc)
                breaks(broken)
                self.assertNotEqual(check(broken), [], name)

    def test_same_identifiers_after_a_reanalysis(self):
        self.report("--misp", "--stix")
        first_event, first_bundle = self.load("misp", EXE), self.load("stix", EXE)
        # The same sample analysed again: new files, a new log time, one more look-up.
        for name in glob.glob(os.path.join(self.results, "bddb*")):
            os.utime(name, (1900000000, 1900000000))
        with open(os.path.join(self.results, "bddb2536deda1d74617ffb804a8981e7++00+exe++windump.txt"), "a") as f:
            f.write("10:16:00.000000 IP 10.0.2.15.1050 > 10.0.2.3.53: 4670+ A? second.example.net. (36)\r\n")
        self.report("--misp", "--stix")
        second_event, second_bundle = self.load("misp", EXE), self.load("stix", EXE)
        self.assertEqual(validator.validate_misp(second_event), [])
        self.assertNotEqual(first_event["Event"]["timestamp"], second_event["Event"]["timestamp"])

        def uuids(event):
            out = {("event",): event["Event"]["uuid"]}
            for a in event["Event"]["Attribute"]:
                out[(a["type"], a["value"])] = a["uuid"]
            for o in event["Event"]["Object"]:
                key = (o["name"],) + tuple(sorted((a["object_relation"], a["value"]) for a in o["Attribute"]
                                                  if o["name"] != "sandbox-report"))
                out[key] = o["uuid"]
            return out

        before, after = uuids(first_event), uuids(second_event)
        for key, value in before.items():
            self.assertEqual(after.get(key), value, key)
        self.assertIn(("domain", "second.example.net"), after)
        self.assertNotIn(after[("domain", "second.example.net")], before.values())
        ids_before = {o["id"] for o in first_bundle["objects"]}
        ids_after = {o["id"] for o in second_bundle["objects"]}
        self.assertEqual(ids_before - ids_after, set())
        self.assertEqual(second_bundle["id"], first_bundle["id"])

    def test_allow_list_and_to_ids_setting(self):
        allow = os.path.join(self.root, "allow.txt")
        with open(allow, "w") as f:
            f.write("# the operator's own\nExample.com\n203.0.113.10\n\n")
        self.report("--misp", "--stix", "--allow-list", allow, "--to-ids", "domain,path")
        event = self.assertValid("misp", EXE)["Event"]
        text = json.dumps(event)
        self.assertNotIn("update.example.com", text)  # a name below a listed one, and the finding naming it
        self.assertNotIn("203.0.113.10", text)
        attrs = {(a["type"], a["value"]): a["to_ids"] for a in event["Attribute"]}
        self.assertTrue(attrs[("domain", "cdn.example-mirror.ru")])
        self.assertFalse(attrs[("url", "http://cdn.example-mirror.ru/payload/stage2.bin")])
        self.assertTrue(attrs[("filename", r"C:\WINDOWS\system32\wuauhelp.exe")])
        self.assertNotIn("203.0.113.10", json.dumps(self.assertValid("stix", EXE)))

    def test_hostile_texts_stay_valid(self):
        lines = []
        for n, text in enumerate(HOSTILE):
            for kind in ("domain", "ip", "url", "path", "regkey", "process", "yara", "mutex"):
                lines.append(f"{kind}\t{text}")
            lines.append(f"regkey\tHKCU\\{text} => {text}")
            lines.append(f"url\thttp://x{n}.example/{text.split()[0] if text.split() else n}")
        findings = "".join(f"printf '%s\\n' {sh_quote('a;' + t.replace(chr(10), ' ').replace(chr(13), ' '))}\n"
                           for t in HOSTILE)
        indicators = "".join(f"printf '%s\\n' {sh_quote(line.replace(chr(10), ' ').replace(chr(13), ' '))}\n"
                             for line in lines)
        plugin(os.path.join(self.bin, "hostilepsp.bat"),
               "if [ \"$1\" = --indicators ]; then\n"
               "  case \"$2\" in *++sandock.log2) ;; *) exit 0 ;; esac\n" + indicators +
               "else\n  case \"$1\" in *++sandock.log2) ;; *) exit 0 ;; esac\n" + findings + "fi\n")
        self.report("--misp", "--stix")
        for folder in ("misp", "stix"):
            for name in (EXE, URL):
                self.assertValid(folder, name)
        event = self.load("misp", EXE)["Event"]
        values = [a["value"] for a in event["Attribute"]] + [
            a["value"] for o in event["Object"] for a in o["Attribute"]]
        # Every text arrived as one value, masked, and markup stayed text.
        self.assertIn(HOSTILE[1], values)
        self.assertIn("\\x1b]0;window title\\x07\\x1b[2J", values)
        for v in values:
            self.assertFalse(any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in v), repr(v))

    def test_small_event_of_100000_indicators(self):
        plugin(os.path.join(self.bin, "manypsp.bat"),
               "case \"$2\" in *++sandock.log2) ;; *) exit 0 ;; esac\n"
               "[ \"$1\" = --indicators ] || exit 0\n"
               "awk 'BEGIN { for (i = 0; i < 25000; i++) {"
               " printf \"domain\\thost%d.example-%d.net\\n\", i, i;"
               " printf \"ip\\t198.51.%d.%d\\n\", int(i / 250) % 250, i % 250;"
               " printf \"url\\thttp://host%d.example.net/path/%d\\n\", i, i;"
               " printf \"yara\\tRule_%d\\n\", i } }'\n")
        self.report("--misp-small")
        size = os.path.getsize(os.path.join(self.out, "misp", EXE))
        self.assertLess(size, 1000 * 1000)
        event = self.assertValid("misp", EXE)["Event"]
        comment = [a for a in event["Attribute"] if a["type"] == "comment"]
        self.assertEqual(len(comment), 1)
        self.assertIn("left out to keep this event under 1 MB", comment[0]["value"])
        # The sample's hashes come first, then rules and serious findings.
        names = [o["name"] for o in event["Object"]]
        self.assertEqual(names[:2], ["file", "sandbox-report"])
        self.assertIn("yara", names)
        self.assertNotIn("process", names)


if __name__ == "__main__":
    unittest.main()
