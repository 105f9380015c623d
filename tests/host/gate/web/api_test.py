#!/usr/bin/python3
"""fbgate's HTTP API, metrics and events against a real fbsim.

usage: api_test.py --build DIR [unittest options]
"""
import http.client
import json
import os
import re
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrig  # noqa: E402
from webrig import Fbsim, Gate, get_json, request, tag, wait_for  # noqa: E402

TOKEN = "t0ken-Zq9-not-shown"
MEMORY = {"1": {"D100": [11, 22, 33], "M4": 1, "DRC200": 70000, "R7": 65535, "X2": 1}}
# F8192 and on do not exist in fbsim's default profile: the PLC refuses them.
TAGS = ["D100:3", "M0:8", "DRC200", "R7", "X0:4", "F8186:10"]
MODBUS_CLIENT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "modbus", "modbus_client.py")


def auth(token=TOKEN):
    return {"Authorization": "Bearer " + token, "Content-Type": "application/json"}


class ApiTest(unittest.TestCase):
    def setUp(self):
        self.sim = Fbsim(MEMORY)
        self.gate = None

    def tearDown(self):
        if self.gate:
            self.gate.stop()
        self.sim.stop()

    def start(self, token=TOKEN, extra=()):
        self.gate = Gate(["--tcp", self.sim.address, "--http", "0", "--interval", "50", "--timeout", "200"] +
                         list(extra) + TAGS, token=token)
        wait_for("first values", lambda: tag(self.gate, "D100:3")["quality"] == "good")

    def test_tags_show_the_plc_memory_with_types_and_quality(self):
        self.start()
        self.assertTrue(self.gate.url.startswith("http://127.0.0.1:"), "127.0.0.1 unless an address is given")
        tags = {t["name"]: t for t in get_json(self.gate.url + "/api/tags")["tags"]}
        expect = {  # name: (values, type, quality, writable)
            "D100:3": ([11, 22, 33], "u16", "good", True),
            "M0:8": ([0, 0, 0, 0, 1, 0, 0, 0], "bit", "good", True),
            "DRC200": ([70000], "u32", "good", True),
            "R7": ([65535], "u16", "good", True),
            "X0:4": ([0, 0, 1, 0], "bit", "good", False),
        }
        for name, (values, kind, quality, writable) in expect.items():
            t = tags[name]
            self.assertEqual((t["values"], t["type"], t["quality"], t["writable"]),
                             (values, kind, quality, writable), name)
            self.assertEqual(t["station"], 1)
            self.assertLess(t["age_ms"], 2000, name)
        self.assertEqual(tags["D100:3"]["elements"], ["D100", "D101", "D102"])
        wait_for("refused quality", lambda: tag(self.gate, "F8186:10")["quality"] == "refused")
        self.assertEqual(request(self.gate.url + "/api/tags/D9:9")[0], 404)
        st = get_json(self.gate.url + "/api/stations")["stations"]
        self.assertEqual([s["station"] for s in st], [1])
        self.assertEqual(st[0]["state"], "up")
        self.assertGreater(st[0]["frames"], 0)
        self.assertGreater(st[0]["refusals"], 0)  # the F8186 poll

    def test_write_outcomes(self):
        self.start()
        url = self.gate.url + "/api/tags/"
        cases = [  # what, tag, body, headers, status, result or error text
            ("good write", "D100:3", {"values": [5, 6, 7]}, auth(), 200, "ok"),
            ("one value at an offset", "M0:8", {"value": 1, "offset": 2}, auth(), 200, "ok"),
            ("32-bit counter", "DRC200", {"value": 4000000000}, auth(), 200, "ok"),
            ("no token", "D100:3", {"values": [1]}, {}, 401, "token"),
            ("wrong token of the same length", "D100:3", {"values": [1]}, auth("x" * len(TOKEN)), 401, "token"),
            ("token as a prefix", "D100:3", {"values": [1]}, auth(TOKEN[:-1]), 401, "token"),
            ("value too big for 16 bits", "D100:3", {"values": [70000]}, auth(), 400, "does not fit"),
            ("not a number", "D100:3", {"values": ["a"]}, auth(), 400, "values[0]: a u16 takes a number"),
            ("a fraction for an unscaled u16", "D100:3", {"values": [1.5]}, auth(), 400, "not a whole number"),
            ("past the tag", "D100:3", {"values": [1, 2], "offset": 2}, auth(), 400, "go past the tag"),
            ("not JSON", "D100:3", b"{", auth(), 400, "JSON"),
            ("inputs", "X0:4", {"value": 1}, auth(), 400, "cannot be written"),
            ("unknown tag", "D5", {"value": 1}, auth(), 404, "no such tag"),
            ("refused by the PLC", "F8186:10", {"value": 1, "offset": 8}, auth(), 409, "refused"),
            ("body too long", "D100:3", b"{\"values\": [" + b"1," * 5000 + b"1]}", auth(), 413, None),
        ]
        for what, name, body, headers, status, text in cases:
            with self.subTest(what):
                got, _, answer = request(url + name, "POST", body, headers)
                self.assertEqual(got, status, answer)
                if text:
                    self.assertIn(text, answer.decode())
        refused = json.loads(request(url + "F8186:10", "POST", {"value": 1, "offset": 8}, auth())[2])
        self.assertIn("illegal", refused["error"])
        wait_for("written values polled back", lambda: tag(self.gate, "D100:3")["values"] == [5, 6, 7])

        # The PLC gone: 503 at once once the polling has found it silent.
        self.sim.stop()
        mem = self.sim.dump()
        self.assertEqual((mem["D100"], mem["D101"], mem["D102"], mem["M2"], mem["DRC200"]), (5, 6, 7, 1, 4000000000))
        wait_for("station down", lambda: get_json(self.gate.url + "/api/stations")["stations"][0]["state"] == "down")
        wait_for("quality link down", lambda: tag(self.gate, "D100:3")["quality"] == "link down", timeout=2)
        status, _, answer = request(url + "D100:3", "POST", {"values": [9]}, auth())
        self.assertEqual(status, 503, answer)
        self.sim.start()
        wait_for("station up again", lambda: get_json(self.gate.url + "/api/stations")["stations"][0]["state"] == "up",
                 timeout=15)
        self.assertEqual(request(url + "D100:3", "POST", {"values": [9]}, auth())[0], 200)

        # The token is never shown: not in the log, the page, the API or the metrics.
        for path in ["/", "/app.js", "/api/tags", "/api/gateway", "/api/stations", "/metrics"]:
            self.assertNotIn(TOKEN, request(self.gate.url + path)[2].decode(), path)
        self.assertEqual(self.gate.stop(), 0, self.gate.child.stderr())  # sanitizer builds: no leak, no error
        self.assertNotIn(TOKEN, self.gate.child.stderr() + self.gate.child.stdout())
        self.gate = None

    def test_bad_bodies_are_refused_whole_and_nothing_is_written(self):
        self.start()
        url = self.gate.url + "/api/tags/"
        cases = [  # what, tag, body, the field the error names
            ("empty", "D100:3", b"", "body"),
            ("not JSON", "D100:3", b"{", "body"),
            ("a bare array", "D100:3", [1], "body"),
            ("value and values", "D100:3", {"value": 1, "values": [2]}, "value, values"),
            ("neither", "D100:3", {"offset": 1}, "value"),
            ("a field of no write", "D100:3", {"value": 1, "ofset": 1}, "ofset"),
            ("offset as a text", "M0:8", {"values": [1], "offset": "3"}, "offset"),
            ("offset a fraction", "M0:8", {"values": [1], "offset": 2.9}, "offset"),
            ("offset in a list", "M0:8", {"values": [1], "offset": [5]}, "offset"),
            ("offset a boolean", "M0:8", {"values": [1], "offset": True}, "offset"),
            ("offset past 32 bits", "M0:8", {"values": [1], "offset": 4294967299}, "offset"),
            ("offset past the tag", "M0:8", {"value": 1, "offset": 8}, "offset"),
            ("true for a u16", "D100:3", {"value": True}, "value"),
            ("out of range, second value", "D100:3", {"values": [9, 70000]}, "values[1]"),
            ("2 for a point", "M0:8", {"value": 2}, "value"),
            ("a list as one value", "D100:3", {"value": [1, 2]}, "value"),
            ("more values than the tag", "D100:3", {"values": [1, 2, 3, 4]}, "values"),
        ]
        for what, name, body, field in cases:
            with self.subTest(what):
                status, _, answer = request(url + name, "POST", body, auth())
                self.assertEqual(status, 400, answer)
                self.assertTrue(json.loads(answer)["error"].startswith(field + ": "), answer)
        self.assertEqual(tag(self.gate, "D100:3")["values"], [11, 22, 33])
        self.assertEqual(tag(self.gate, "M0:8")["values"], [0, 0, 0, 0, 1, 0, 0, 0])
        # Methods a path does not take: 405 with those it does.
        for path, method, allow in [("/api/tags/D100:3", "PUT", "GET, HEAD, POST"),
                                    ("/api/tags/D100:3", "DELETE", "GET, HEAD, POST"),
                                    ("/api/tags", "POST", "GET, HEAD"), ("/metrics", "OPTIONS", "GET, HEAD"),
                                    ("/", "PATCH", "GET, HEAD")]:
            with self.subTest(method + " " + path):
                status, headers, answer = request(self.gate.url + path, method, {"value": 1}, auth())
                self.assertEqual((status, headers.get("Allow")), (405, allow), answer)
                self.assertIn("error", json.loads(answer))
        self.assertEqual(request(self.gate.url + "/nothing", "PUT", b"")[0], 404)
        self.sim.stop()  # the PLC's memory as the refusals left it
        mem = self.sim.dump()
        self.assertEqual({k: v for k, v in mem.items() if k[0] in "DM"}, {"D100": 11, "D101": 22, "D102": 33, "DRC200": 70000, "M4": 1})
        self.sim.start()

    def test_only_its_own_names_with_curl(self):
        config = os.path.join(self.sim.dir, "gate.json")
        with open(config, "w") as f:
            json.dump({"link": {"type": "tcp", "address": self.sim.address, "timeout_ms": 200},
                       "poll": [{"interval_ms": 50, "tags": ["D100:3"]}],
                       "http": {"listen": "127.0.0.1:0", "hosts": ["gate.plant.example"]}}, f)
        self.gate = Gate(["--config", config], token=TOKEN)
        port = self.gate.url.rsplit(":", 1)[1]

        def curl(path, *args):
            r = subprocess.run(["curl", "-sg", "-o", "/dev/null", "-w", "%{http_code}", *args, self.gate.url + path],
                               capture_output=True, text=True, timeout=30)
            return int(r.stdout or 0)
        post = ["-X", "POST", "-H", "Content-Type: application/json", "-d", '{"value": 7}']
        cases = [  # what, curl arguments, path, status
            ("its address", [], "/api/tags", 200),
            ("a configured name, any case and port", ["-H", "Host: GATE.plant.example:8080"], "/api/tags", 200),
            ("localhost", ["-H", "Host: localhost:1"], "/metrics", 200),
            ("a name pointed here from elsewhere", ["-H", "Host: evil.example:" + port], "/api/tags", 421),
            ("the same, for the page", ["-H", "Host: evil.example"], "/", 421),
            ("another address", ["-H", "Host: 10.1.2.3"], "/api/tags", 421),
            ("a write from another page", post + ["-H", "Authorization: Bearer " + TOKEN,
                                                  "-H", "Origin: http://evil.example"], "/api/tags/D100:3", 403),
            ("a write from an opaque origin", post + ["-H", "Authorization: Bearer " + TOKEN,
                                                      "-H", "Origin: null"], "/api/tags/D100:3", 403),
            ("a write from the gateway's page at another port", post + [
                "-H", "Authorization: Bearer " + TOKEN, "-H", "Origin: http://127.0.0.1:1"], "/api/tags/D100:3", 403),
            ("a write from a foreign name, no Origin", post + ["-H", "Authorization: Bearer " + TOKEN,
                                                             "-H", "Host: evil.example"], "/api/tags/D100:3", 421),
            ("the scheme in lower case", post + ["-H", "Authorization: bearer " + TOKEN], "/api/tags/D100:3", 200),
            ("the gateway's own page", post + ["-H", "Authorization: BEARER  " + TOKEN,
                                               "-H", "Origin: http://127.0.0.1:" + port], "/api/tags/D100:3", 200),
        ]
        for what, args, path, status in cases:
            with self.subTest(what):
                self.assertEqual(curl(path, *args), status)
        self.gate.stop()
        # IPv6: --http [::1]:0 listens there and names itself with brackets.
        self.gate = Gate(["--tcp", self.sim.address, "--http", "[::1]:0", "D100:3"], token=TOKEN)
        self.assertRegex(self.gate.url, r"^http://\[::1\]:\d+$")
        self.assertEqual(curl("/api/tags"), 200)
        self.assertEqual(curl("/api/tags/D100:3", *post, "-H", "Authorization: Bearer " + TOKEN,
                              "-H", "Origin: " + self.gate.url), 200)
        self.sim.stop()
        self.assertEqual(self.sim.dump()["D100"], 7)
        self.sim.start()

    def test_read_only_without_a_token(self):
        self.start(token=None)
        self.assertFalse(get_json(self.gate.url + "/api/tags")["writes"])
        status, _, answer = request(self.gate.url + "/api/tags/D100:3", "POST", {"values": [1]}, auth())
        self.assertEqual(status, 403, answer)
        self.assertIn("read-only", answer.decode())

    def test_headers_bounds_and_escaping(self):
        self.start()
        status, headers, body = request(self.gate.url + "/")
        self.assertEqual(status, 200)
        self.assertIn("default-src 'self'", headers["Content-Security-Policy"])
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertIn(b"/dygraph.min.js", body)
        for path in ["/", "/app.js", "/dygraph.min.js", "/api/tags", "/metrics"]:
            status, headers, _ = request(self.gate.url + path)
            self.assertEqual(status, 200, path)
            self.assertNotIn("Set-Cookie", headers, path)
        # One Cache-Control per response, whatever answers it.
        host, port = self.gate.url.split("//")[1].split(":")
        for path, want in [("/", "max-age=300"), ("/app.js", "max-age=300"), ("/api/tags", "no-store"),
                           ("/metrics", "no-store"), ("/api/tags/D9:9", "no-store"), ("/nothing", "no-store")]:
            conn = http.client.HTTPConnection(host, int(port), timeout=10)
            conn.request("GET", path)
            answer = conn.getresponse()
            answer.read()
            self.assertEqual(answer.headers.get_all("Cache-Control"), [want], path)
            conn.close()
        status, _, body = request(self.gate.url + "/api/tags/%3Cscript%3Ealert(1)%3C%2Fscript%3E")
        self.assertEqual(status, 404)
        self.assertNotIn(b"<script>", body)
        status, _, body = request(self.gate.url + "/api/history?tag=" + "x" * 3000)
        self.assertEqual(status, 414)
        self.assertEqual(request(self.gate.url + "/api/history?tag=D100@1&from=yesterday")[0], 400)
        self.assertEqual(request(self.gate.url + "/api/history?tag=nothing")[0], 404)

    def test_history_json_csv_and_downsampling(self):
        db = os.path.join(self.sim.dir, "history.db")
        self.sim.stop()
        self.sim = Fbsim(MEMORY, ["--run"])
        self.start(extra=["--history", db, "D0:4"])
        time.sleep(2.5)
        h = get_json(self.gate.url + "/api/history?tag=D0@1&from=-10&source=history")
        self.assertEqual(h["source"], "history")
        pts = h["series"][0]["points"]
        self.assertGreater(len(pts), 20)  # a change every 50 ms poll
        values = [p[1] for p in pts]
        self.assertEqual(values, sorted(values), "D0 counts up")
        self.assertTrue(all(p[4] == 0 for p in pts), "quality good")
        step = get_json(self.gate.url + "/api/history?tag=D0@1&from=-10&step=1&source=history")
        buckets = step["series"][0]["points"]
        self.assertLessEqual(len(buckets), 11)
        self.assertTrue(all(b[2] <= b[1] <= b[3] for b in buckets), buckets)
        self.assertTrue(all(b[0] % 1000 == 0 for b in buckets))
        status, headers, body = request(self.gate.url + "/api/history?tag=D0:4&from=-10&source=history",
                                        headers={"Accept": "text/csv"})
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/csv"))
        lines = body.decode().splitlines()
        self.assertEqual(lines[0], "series,time_ms,time,value,min,max,quality")
        self.assertTrue(any(line.startswith('"D0@1",') for line in lines[1:]))
        self.assertTrue(any(line.startswith('"D3@1",') for line in lines[1:]))
        # Cut short: JSON says truncated, CSV ends the series with a row that says so.
        cut = get_json(self.gate.url + "/api/history?tag=D0@1&from=-10&source=history&max_points=5")
        self.assertEqual((len(cut["series"][0]["points"]), cut["series"][0]["truncated"]), (5, True))
        status, headers, body = request(self.gate.url + "/api/history?tag=D0@1&from=-10&source=history&max_points=5"
                                        "&format=csv")
        lines = body.decode().splitlines()
        self.assertEqual((status, headers.get("X-Truncated"), len(lines)), (200, "D0@1", 7), lines)
        self.assertTrue(lines[-1].startswith('"D0@1",,,,,,"truncated: the first 5 points only'), lines[-1])
        self.assertEqual(request(self.gate.url + "/api/history?tag=D0@1&max_points=0")[0], 400)
        mem = get_json(self.gate.url + "/api/history?tag=D0:4&from=-5")
        self.assertEqual(mem["source"], "memory")
        self.assertEqual([s["name"] for s in mem["series"]], ["D0@1", "D1@1", "D2@1", "D3@1"])
        self.assertGreater(len(mem["series"][0]["points"]), 10)

    def test_history_deadband_and_retention(self):
        self.sim.stop()
        self.sim = Fbsim(MEMORY, ["--run"])
        db = os.path.join(self.sim.dir, "history.db")
        config = os.path.join(self.sim.dir, "gate.json")
        with open(config, "w") as f:
            json.dump({"link": {"type": "tcp", "address": self.sim.address},
                       "poll": [{"interval_ms": 20, "tags": ["D0"], "deadband": 50},
                                {"interval_ms": 20, "tags": ["DRC200"]}],
                       "http": {"listen": "127.0.0.1:0"}, "history": {"file": db, "retention_days": 30}}, f)
        self.gate = Gate(["--config", config])
        time.sleep(2)
        self.gate.stop()
        con = sqlite3.connect(db)
        rows = lambda name: [v for (v,) in con.execute(  # noqa: E731
            "SELECT s.value FROM readings s JOIN series n ON n.id = s.series WHERE n.name = ? ORDER BY s.t", (name,))]
        d0, drc = rows("D0@1"), rows("DRC200@1")
        self.assertGreater(len(d0), 2)  # D0 counts 100 a second
        self.assertGreater(len(drc), 4 * len(d0))
        self.assertTrue(all(b - a > 50 for a, b in zip(d0, d0[1:])), d0)  # the group's deadband
        self.assertTrue(all(b - a < 50 for a, b in zip(drc, drc[1:])), drc)  # none: every change
        # A row older than the retention goes at the next start.
        old = int(time.time() * 1000) - 40 * 86400000
        con.execute("INSERT INTO readings(series, t, value, quality) SELECT id, ?, 1, 0 FROM series WHERE name = 'D0@1'",
                    (old,))
        con.commit()
        self.assertEqual(con.execute("SELECT count(*) FROM readings WHERE t = ?", (old,)).fetchone()[0], 1)
        self.gate = Gate(["--config", config])
        wait_for("pruned", lambda: "fbgate_history_pruned_rows_total 1\n" in
                 request(self.gate.url + "/metrics")[2].decode())
        self.assertEqual(con.execute("SELECT count(*) FROM readings WHERE t = ?", (old,)).fetchone()[0], 0)
        con.close()

    def test_typed_values_in_tags_writes_and_history(self):
        # Registers written by hand: 21.5 as an f32 (0x41AC0000, low word
        # first), -2 as an s16, bits 3 and 8 of D320, "ABCD" packed high byte first.
        self.sim.stop()
        self.sim = Fbsim({"1": {"D300": [0x0000, 0x41AC], "D310": 0xFFFE, "D320": 0x0108,
                                "D330": [0x4142, 0x4344]}})
        db = os.path.join(self.sim.dir, "history.db")
        config = os.path.join(self.sim.dir, "gate.json")
        with open(config, "w") as f:
            json.dump({"link": {"type": "tcp", "address": self.sim.address, "timeout_ms": 200},
                       "poll": [{"interval_ms": 50, "tags": [
                           {"tag": "D300/f32", "scale": 0.5, "offset": 10, "unit": "°C"},
                           "D310/s16", "D320.3", "D330:2/str"]}],
                       "http": {"listen": "127.0.0.1:0"}, "history": {"file": db}}, f)
        self.gate = Gate(["--config", config], token=TOKEN)
        wait_for("first values", lambda: all(t["quality"] == "good"
                                             for t in get_json(self.gate.url + "/api/tags")["tags"]))
        tags = {t["name"]: t for t in get_json(self.gate.url + "/api/tags")["tags"]}
        expect = {  # name: (typed values, value names, type, unit, raw registers)
            "D300/f32": ([20.75], ["D300"], "f32", "°C", [0, 0x41AC]),
            "D310/s16": ([-2], ["D310"], "s16", "", [0xFFFE]),
            "D320.3": ([True], ["D320.3"], "bit", "", [0x0108]),
            "D330:2/str": (["ABCD"], ["D330"], "str", "", [0x4142, 0x4344]),
        }
        self.assertEqual(sorted(tags), sorted(expect))
        for name, (values, names, kind, unit, raw) in expect.items():
            t = tags[name]
            self.assertEqual((t["values"], t["names"], t["type"], t["unit"], t["raw"]),
                             (values, names, kind, unit, raw), name)
        self.assertIs(tags["D320.3"]["values"][0], True)

        url = self.gate.url + "/api/tags/"
        cases = [  # what, tag, body, status, error text
            ("f32 in engineering units", "D300/f32", {"value": 30.75}, 200, None),
            ("s16 negative", "D310/s16", {"value": -300}, 200, None),
            ("one bit, the others kept", "D320.3", {"value": 0}, 200, None),
            ("a string", "D330:2/str", {"value": "H%1"}, 200, None),
            ("below s16", "D310/s16", {"value": -32769}, 400, "value: -32769 does not fit s16"),
            ("string too long", "D330:2/str", {"value": "ABCDE"}, 400, "value: 5 characters do not fit"),
            ("number for a string", "D330:2/str", {"value": 5}, 400, "takes a text"),
        ]
        for what, name, body, status, text in cases:
            with self.subTest(what):
                got, _, answer = request(url + name, "POST", body, auth())
                self.assertEqual(got, status, answer)
                if text:
                    self.assertIn(text, answer.decode())
        wait_for("typed writes polled back", lambda: [tag(self.gate, n)["values"] for n in expect] ==
                 [[30.75], [-300], [False], ["H%1"]])
        time.sleep(0.6)  # the history's next batch
        h = get_json(url.replace("/tags/", "/history?tag=") + "D300/f32&from=-60&source=history")
        self.assertEqual([p[1] for p in h["series"][0]["points"]], [20.75, 30.75])
        h = get_json(url.replace("/tags/", "/history?tag=") + "D330@1&from=-60&source=history")
        self.assertEqual([p[1] for p in h["series"][0]["points"]], ["ABCD", "H%1"])
        # Downsampled, a string's bucket gives its last text.
        h = get_json(url.replace("/tags/", "/history?tag=") + "D330@1&from=-60&source=history&step=3600")
        self.assertEqual([p[1] for p in h["series"][0]["points"]][-1:], ["H%1"], h)
        self.assertTrue(all(isinstance(p[1], str) for p in h["series"][0]["points"]), h)
        csv = request(url.replace("/tags/", "/history?tag=") + "D330@1&from=-60&source=history&format=csv")[2]
        self.assertEqual([line.split(",")[3] for line in csv.decode().splitlines()[1:]], ['"ABCD"', '"H%1"'])
        mem = get_json(url.replace("/tags/", "/history?tag=") + "D320.3&from=-60")
        self.assertEqual((mem["source"], mem["series"][0]["name"]), ("memory", "D320.3@1"))
        self.assertEqual([p[1] for p in mem["series"][0]["points"]], [1, 0])
        self.gate.stop()
        self.gate = None
        self.sim.stop()
        mem = self.sim.dump()
        # 30.75 -> raw 41.5 = 0x42260000; -300 = 0xFED4; bit 3 cleared, bit 8 kept; "H%1" then a NUL pad.
        self.assertEqual([mem.get(r, 0) for r in ["D300", "D301", "D310", "D320", "D330", "D331"]],  # 0s not dumped
                         [0, 0x4226, 0xFED4, 0x0100, 0x4825, 0x3100])
        con = sqlite3.connect(db)
        rows = con.execute("SELECT n.name, s.value, s.text FROM readings s JOIN series n ON n.id = s.series"
                           " ORDER BY n.name, s.t").fetchall()
        con.close()
        self.assertEqual(rows, [("D300@1", 20.75, None), ("D300@1", 30.75, None),
                                ("D310@1", -2, None), ("D310@1", -300, None),
                                ("D320.3@1", 1, None), ("D320.3@1", 0, None),
                                ("D330@1", None, "ABCD"), ("D330@1", None, "H%1")])

    def test_events_carry_value_and_health_changes(self):
        self.sim.stop()
        self.sim = Fbsim(MEMORY, ["--run"])
        self.gate = Gate(["--tcp", self.sim.address, "--http", "0", "--interval", "50", "--timeout", "200",
                          "D0", "D100:3"], token=TOKEN)
        ev = webrig.Events(self.gate.url)
        try:
            wait_for("D0 changes", lambda: len([e for e in ev.of("tag") if e[2]["name"] == "D0"]) >= 10)
            d0 = [e[2]["values"][0] for e in ev.of("tag") if e[2]["name"] == "D0"]
            self.assertEqual(d0, sorted(d0))
            wait_for("station figures", lambda: ev.of("station"))
            self.assertIn(b"text/event-stream", ev.head)
            # Within 100 ms of the image changing (the event's time); a loaded machine gets slack here,
            # the figures in docs/FBGATE.md come from web_cost.py.
            lags = sorted(e[0] * 1000 - e[2]["changed_ms"] for e in ev.of("tag"))
            self.assertLess(lags[len(lags) // 2], 100, lags)
            # A write shows up as an event.
            request(self.gate.url + "/api/tags/D100:3", "POST", {"values": [1, 2, 3]}, auth())
            wait_for("written values", lambda: any(e[2]["name"] == "D100:3" and e[2]["values"] == [1, 2, 3]
                                                   for e in ev.of("tag")))
            self.sim.stop()
            wait_for("station down event", lambda: any(e[2]["state"] == "down" for e in ev.of("station")))
            wait_for("link down quality", lambda: any(e[2]["quality"] == "link down" for e in ev.of("tag")))
        finally:
            ev.close()
            self.sim.start()

    def test_metrics(self):
        db = os.path.join(self.sim.dir, "history.db")
        self.start(extra=["--history", db, "--modbus", "127.0.0.1:0"])
        modbus = int(self.gate.child.wait_line("modbus ").rsplit(":", 1)[1])
        ops = [{"fc": 3, "address": 6100, "count": 3}, {"fc": 3, "address": 6100, "count": 1},
               {"fc": 3, "address": 65000, "count": 1}, {"fc": 1, "address": 2000, "count": 8},
               {"fc": 6, "address": 6100, "values": [8]}]
        r = subprocess.run(["/usr/bin/python3", MODBUS_CLIENT, str(modbus), json.dumps(ops)], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(1.2)  # a history batch and a fold of the counters
        status, headers, body = request(self.gate.url + "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        text = body.decode()
        # The exposition format as Prometheus's own checker reads it: names, types, units, help.
        promtool = "/usr/bin/promtool"
        self.assertTrue(os.path.exists(promtool), "promtool is missing: install Debian's prometheus (make deps)")
        check = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=60)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, b""))
        samples = {}
        for line in text.splitlines():
            if line.startswith("#"):
                self.assertRegex(line, r"^# (HELP|TYPE) (fbgate|process)_\w+ ")
                continue
            m = re.match(r"^((?:fbgate|process)_\w+)(\{[^}]*\})? ([0-9.e+-]+)$", line)
            self.assertIsNotNone(m, line)
            samples[m.group(1) + (m.group(2) or "")] = float(m.group(3))
        self.assertEqual(samples['fbgate_modbus_requests_total{function="3"}'], 3)
        self.assertEqual(samples['fbgate_modbus_exceptions_total{function="3"}'], 1)
        self.assertEqual(samples['fbgate_modbus_requests_total{function="1"}'], 1)
        self.assertEqual(samples['fbgate_modbus_requests_total{function="6"}'], 1)
        self.assertEqual(samples['fbgate_modbus_exceptions_total{function="6"}'], 0)
        self.assertGreater(samples['fbgate_exchanges_total{station="1"}'], 10)
        self.assertGreater(samples['fbgate_refusals_total{station="1"}'], 0)
        self.assertEqual(samples['fbgate_station_up{station="1"}'], 1)
        self.assertGreater(samples["fbgate_history_rows_total"], 0)
        self.assertNotIn("fbgate_mqtt_publishes_total", samples)
        buckets = [(k, v) for k, v in samples.items() if k.startswith("fbgate_exchange_latency_seconds_bucket")]
        counts = [v for _, v in buckets]
        self.assertEqual(counts, sorted(counts), "cumulative buckets")
        self.assertTrue(buckets[-1][0].endswith('le="+Inf"}'))
        self.assertEqual(counts[-1], samples['fbgate_exchange_latency_seconds_count{station="1"}'])
        self.assertGreater(counts[-1], 0)
        self.assertLessEqual(counts[-1], samples['fbgate_exchanges_total{station="1"}'])  # refusals are replies too
        # Seconds from 10 us to 10 s: a loopback reply (tens of us) falls inside, not all in the first bucket.
        self.assertEqual((buckets[0][0], buckets[-2][0]),
                         ('fbgate_exchange_latency_seconds_bucket{station="1",le="1e-05"}',
                          'fbgate_exchange_latency_seconds_bucket{station="1",le="10"}'))
        # States as 0/1 gauges, writes by front end and outcome, requests by status, the build, the process.
        self.assertEqual(samples['fbgate_station_heard{station="1"}'], 1)
        self.assertEqual(samples['fbgate_writes_total{front="modbus",outcome="ok"}'], 1)
        self.assertEqual(samples['fbgate_writes_total{front="http",outcome="unauthorized"}'], 0)
        self.assertNotIn('fbgate_writes_total{front="modbus",outcome="unauthorized"}', samples)
        self.assertGreater(samples['fbgate_http_requests_total{code="200"}'], 0)
        self.assertEqual(samples["fbgate_http_event_streams"], 0)
        self.assertEqual(len([k for k in samples if k.startswith("fbgate_build_info{version=")]), 1)
        self.assertLess(abs(samples["process_start_time_seconds"] - time.time()), 120)
        self.assertGreater(samples["process_resident_memory_bytes"], 1e6)
        self.assertGreater(samples["process_open_fds"], 3)
        self.assertGreater(samples["process_max_fds"], samples["process_open_fds"])


if __name__ == "__main__":
    args = sys.argv[1:]
    webrig.take_build(args)
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
