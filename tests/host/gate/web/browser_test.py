#!/usr/bin/python3
"""fbgate's page in a real browser: Debian's chromium, headless, driven by
chromium-driver through python3-selenium, against fbgate and fbsim.

The page loads without console errors, shows fbsim's memory, follows a
value fbsim's program changes, writes with the token (and is refused
without it), turns a station's badge down while fbsim is stopped and up
when it is back, and draws the ticked tag in the chart. The same run takes
the screenshots of docs/FBGATE.md (desktop and phone widths).

usage: browser_test.py --build DIR [--screenshots DIR]
       (screenshots go into the build tree unless a directory is given;
        docs/img is the one docs/FBGATE.md shows)
"""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrig  # noqa: E402
from webrig import By, Fbsim, Gate, browser, free_port, wait_for  # noqa: E402

TOKEN = "page-token-4711"
SHOTS = None
TIMEOUT_MS = 200
# Typed tags written by hand: 21.5 as an f32 (0x41AC0000, low word first),
# -2 as an s16, bit 3 of D320, "ABCD" packed high byte first.
MEMORY = {"1": {"D100": [11, 22, 33], "M3": 1, "R7": 65535, "DRC200": 123456,
                "D300": [0x0000, 0x41AC], "D310": 0xFFFE, "D320": 0x0008, "D330": [0x4142, 0x4344]}}
DESKTOP = (1280, 1000)
PHONE = (390, 1500)



class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        webrig.require_browser()

    def setUp(self):
        self.user_dir = tempfile.mkdtemp(prefix="fbgate-chromium-")
        self.sim = Fbsim(MEMORY, ["--run"])
        config = os.path.join(self.user_dir, "gate.json")
        with open(config, "w") as f:
            json.dump({"link": {"type": "tcp", "address": self.sim.address, "timeout_ms": TIMEOUT_MS, "retries": 1},
                       "poll": [{"interval_ms": 100, "tags": [
                           "D0", "D100:3", "M0:8", "Y0", "DRC200", "R7",
                           {"tag": "D300/f32", "scale": 0.5, "offset": 10, "unit": "°C"},
                           "D310/s16", "D320.3", "D330:2/str"]}],
                       "modbus": {"listen": "127.0.0.1:0"}, "http": {"listen": "127.0.0.1:0"}}, f)
        self.gate = Gate(["--config", config], token=TOKEN)
        self.d = browser(self.user_dir)
        self.d.set_window_size(*DESKTOP)

    def tearDown(self):
        self.d.quit()
        self.gate.stop()
        self.sim.stop()
        shutil.rmtree(self.user_dir, ignore_errors=True)

    def cell(self, name, css):
        return self.d.find_element(By.CSS_SELECTOR, '.trow[data-tag="%s"] %s' % (name, css))

    def values(self, name):
        try:
            return [int(s.get_attribute("textContent")) for s in self.d.find_elements(By.CSS_SELECTOR,
                                                              '.trow[data-tag="%s"] .values .val' % name)]
        except Exception:  # a row being rebuilt
            return []

    def texts(self, name):
        try:
            return [s.get_attribute("textContent").strip() for s in
                    self.d.find_elements(By.CSS_SELECTOR, '.trow[data-tag="%s"] .values .v' % name)]
        except Exception:  # a row being rebuilt
            return []

    def console_errors(self, refused_writes=()):
        """Errors in the console; the refusals of writes the test asked for are the browser's own notes."""
        def expected(e):
            return e["source"] == "network" and any("/api/tags/%s - " % w in e["message"] for w in refused_writes)
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE" and not expected(e)]

    def write(self, name, text):
        box = self.cell(name, ".write-input")
        before = self.cell(name, ".write-result").get_attribute("textContent")
        box.clear()
        box.send_keys(text)
        self.cell(name, ".write-button").click()
        result = self.cell(name, ".write-result")
        wait_for("write result", lambda: result.get_attribute("textContent") not in ("", "writing…", before))
        return result.get_attribute("textContent")

    def badge(self):
        return self.d.find_element(By.ID, "station-1").get_attribute("data-state")

    def shot(self, name, size):
        # The whole page: the window grows to its height.
        self.d.set_window_size(*size)
        for _ in range(3):
            time.sleep(0.8)
            height = self.d.execute_script("return document.documentElement.scrollHeight")
            inner = self.d.execute_script("return window.innerHeight")
            if height <= inner:
                break
            self.d.set_window_size(size[0], min(self.d.get_window_size()["height"] + height - inner + 10, 3000))
        time.sleep(1.2)
        path = os.path.join(SHOTS, name)
        self.d.save_screenshot(path)
        return path

    def test_page(self):
        self.d.get(self.gate.url + "/")
        wait_for("table filled", lambda: self.values("D100:3") == [11, 22, 33])
        # fbsim's memory, on the page (a row is redrawn at each change: read it until it holds still).
        wait_for("M0:8", lambda: self.values("M0:8") == [0, 0, 0, 1, 0, 0, 0, 0])
        wait_for("R7", lambda: self.values("R7") == [65535])
        wait_for("DRC200 counting from its memory", lambda: (self.values("DRC200") or [0])[0] >= 123456)
        self.assertEqual(self.cell("D100:3", ".type").text, "D · u16")
        # Typed tags: the engineering value with its unit, the type, a string's text.
        for name, text, kind in [("D300/f32", "20.75 °C", "D · f32 · °C"), ("D310/s16", "-2", "D · s16"),
                                 ("D320.3", "1", "D · bit"), ("D330:2/str", "ABCD", "D · str")]:
            wait_for(name, lambda: self.texts(name) == [text])
            self.assertEqual(self.cell(name, ".type").text, kind)
        self.assertFalse(self.cell("D330:2/str", ".chart-tick").is_enabled(), "strings are not charted")
        self.assertEqual(self.cell("D100:3", ".quality").text, "good")
        wait_for("station badge", lambda: self.badge() == "up")
        wait_for("live", lambda: self.d.find_element(By.ID, "live").text == "live")
        errors = self.console_errors()
        self.assertEqual(errors, [], errors)

        # fbsim's program counts D0: each new value shows within 2 s.
        for _ in range(3):
            before = self.values("D0")
            wait_for("D0 moves", lambda: self.values("D0") and self.values("D0") != before, timeout=2)

        # Without the token: refused. With it: written (with the time), and fbsim has the values.
        self.assertIn("needs the write token", self.write("D100:3", "1,2,3"))
        self.d.find_element(By.ID, "token").send_keys(TOKEN)
        self.assertTrue(self.write("D100:3", "77, 78, 79").startswith("written "))
        wait_for("written values", lambda: self.values("D100:3") == [77, 78, 79], timeout=2)
        self.assertTrue(self.write("M0:8", "1,1,0,1").startswith("written "))
        # A one-value tag gets what was typed as one value: "1,5" is refused, not split over D300 and D302.
        self.assertIn("not a number: 1,5", self.write("D300/f32", "1,5"))
        self.assertTrue(self.write("R7", "70000").startswith("too large for this tag: 0 to 65535"))
        self.assertTrue(self.write("D300/f32", "30.75").startswith("written "))  # engineering units: raw 41.5
        wait_for("typed write", lambda: self.texts("D300/f32") == ["30.75 °C"], timeout=2)
        self.assertTrue(self.write("D310/s16", "-40000").startswith("too small for this tag: -32768 to 32767"))

        # The chart draws the ticked tag's points.
        self.cell("D0", ".chart-tick").click()
        wait_for("chart rows", lambda: self.d.execute_script(
            "return state.chart ? state.chart.numRows() : 0") > 15, timeout=6)
        drawn = self.d.execute_script(
            "const g = state.chart; const v = [];"
            "for (let i = 0; i < g.numRows(); ++i) v.push(g.getValue(i, 1)); return [g.getLabels(), v];")
        self.assertEqual(drawn[0], ["time", "D0@1"])
        points = [v for v in drawn[1] if v is not None]
        self.assertEqual(points, sorted(points))
        self.assertGreater(points[-1] - points[0], 50)
        self.assertTrue(self.d.execute_script(
            "const c = document.querySelector('#chart canvas'); return !!c && c.width > 100;"))
        self.d.find_element(By.ID, "token").clear()  # not in the screenshots either way (a password field)
        errors = self.console_errors(["D100%3A3", "R7", "D310%2Fs16", "D300%2Ff32"])
        self.assertEqual(errors, [], errors)

        self.shot("fbgate-desktop.png", DESKTOP)
        self.shot("fbgate-phone.png", PHONE)
        self.d.set_window_size(*DESKTOP)

        # fbsim stopped: the badge goes down within the reply timeout (and the back-off); back up after.
        self.sim.stop()
        stopped = time.time()
        wait_for("badge down", lambda: self.badge() == "down", timeout=3)
        down_after = time.time() - stopped
        wait_for("quality link down", lambda: self.cell("D100:3", ".quality").text == "link down", timeout=2)
        self.sim.start()
        wait_for("badge up again", lambda: self.badge() == "up", timeout=10)
        wait_for("quality good again", lambda: self.cell("D100:3", ".quality").text == "good", timeout=5)
        print("badge down %.2f s after fbsim stopped" % down_after)
        mem = self.sim.dump() if os.path.exists(self.sim.dump_path) else {}
        self.assertEqual([mem.get("D100"), mem.get("D101"), mem.get("D102"), mem.get("M3"), mem.get("D301")],
                         [77, 78, 79, 1, 0x4226])
        # While fbsim was away the page only saw values go "link down": nothing failed.
        self.assertEqual(self.console_errors(), [])


if __name__ == "__main__":
    args = sys.argv[1:]
    webrig.take_build(args)
    SHOTS = os.path.join(webrig.BUILD, "screenshots")
    screenshots_arg = webrig.take_option(args, "--screenshots")
    if screenshots_arg is not None:
        SHOTS = os.path.abspath(screenshots_arg)
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
