#!/usr/bin/python3
"""fbgate's page with a plant's tag count, in Debian's chromium (headless,
chromium-driver, python3-selenium): 10,000 tags on 32 fbsim stations.

Measures and checks, with loose bounds (the goals are 1.5 s, 200 ms, 20 %
and 44 px; a shared CI machine gets room):
  - the time from navigation to the first full screen of rows;
  - the time from a typed search to its row on screen;
  - the JS heap (performance.memory, after a gc) after SOAK_LONG seconds of
    live updates against the heap after SOAK_SHORT (10 min and 1 min for the
    figures; 120 s and 30 s in make test);
  - frames dropped while the list scrolls;
  - every visible thing to touch at phone width, at least 44 px each way,
    and 16 px text in every input;
  - a gateway that loses every station (fbsim stopped) says so, and the page
    comes back without a reload when fbsim is back.
The same run takes the screenshots of docs/FBGATE.md: the default, search,
wall and link-down views at 1400x900 and 390x844.

usage: plant_browser_test.py --build DIR [--screenshots DIR] [--soak SHORT,LONG]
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
from webrig import By, Fbsim, Gate, free_port, get_json, wait_for  # noqa: E402

TOKEN = "plant-token-2027"
SHOTS = None
SOAK = (30, 120)
STATIONS = 32
TAGS = 10000
DESKTOP = (1400, 900)
PHONE = (390, 844)
# Loose bounds for make test; the goals beside them.
FIRST_SCREEN_MS = 4000   # goal 1500
SEARCH_MS = 600          # goal 200
HEAP_GROWTH = 1.5        # goal 1.2
DROPPED_FRAMES = 0.25    # share of frames late by half a frame or more while scrolling
FIGURES = {}


def browser(user_dir):
    return webrig.browser(user_dir, ["--enable-precise-memory-info", "--js-flags=--expose-gc"])


def plant_tags():
    """D0@1 ... D312@16: 10,000 one-register tags over 32 stations, a few typed ones among them."""
    tags = ["D%d@%d" % (i // STATIONS, i % STATIONS + 1) for i in range(TAGS - 4)]
    tags += [{"tag": "D400@1/f32", "unit": "°C"}, "D410@2/s16", "D420:4@3/str", "M0:8@4"]
    return tags


class PlantBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        webrig.require_browser()

    def setUp(self):
        self.user_dir = tempfile.mkdtemp(prefix="fbgate-plant-")
        memory = {str(s): {"D1": [s * 100 + r for r in range(8)]} for s in range(1, STATIONS + 1)}
        memory["1"]["D1"] = 3                            # charted beside D0, which counts into the thousands
        memory["1"]["D400"] = [0x0000, 0x41AC]           # 21.5
        memory["2"]["D410"] = 0xFFFE                     # -2
        memory["3"]["D420"] = [0x4F56, 0x454E, 0x2031, 0x2020]  # "OVEN 1  "
        self.sim = Fbsim(memory, ["--run", "--station", ",".join(str(s) for s in range(1, STATIONS + 1))])
        config = os.path.join(self.user_dir, "gate.json")
        with open(config, "w") as f:
            json.dump({"link": {"type": "tcp", "address": self.sim.address, "timeout_ms": 150, "retries": 0},
                       "poll": [{"interval_ms": 200, "tags": plant_tags()}],
                       "modbus": {"listen": "127.0.0.1:0"}, "http": {"listen": "127.0.0.1:0"}}, f)
        self.gate = Gate(["--config", config], token=TOKEN)
        wait_for("every station polled", lambda: all(
            s["state"] == "up" for s in get_json(self.gate.url + "/api/stations")["stations"]), timeout=20)
        self.d = browser(self.user_dir)
        self.size(DESKTOP)

    def tearDown(self):
        self.d.quit()
        self.gate.stop()
        self.sim.stop()
        shutil.rmtree(self.user_dir, ignore_errors=True)

    # --- helpers ---

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def open(self, query=""):
        self.d.get(self.gate.url + "/" + query)
        wait_for("first screen", lambda: self.js("return document.body.dataset.firstScreenMs || null"), timeout=15)
        return float(self.js("return document.body.dataset.firstScreenMs"))

    def row_text(self, name, css):
        return self.js("const r = document.querySelector('.trow[data-tag=\"' + arguments[0] + '\"]:not([hidden]) '"
                       " + arguments[1]); return r ? r.textContent.trim() : null;", name, css)

    def console_errors(self):
        """Errors in the console; the refused write the test asks for is the browser's own note."""
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE" and not (
            e["source"] == "network" and "/api/tags/D410%402%2Fs16 - " in e["message"])]

    def heap(self):
        self.js("if (window.gc) { gc(); gc(); }")
        return self.js("return performance.memory.usedJSHeapSize")

    def search_ms(self, text, name):
        """Types a search and waits for its row: ms from the keystroke to the row on screen."""
        return self.d.execute_async_script("""
            const [text, name, done] = arguments;
            const box = document.getElementById('search');
            box.focus();
            box.value = text;
            const t0 = performance.now();
            box.dispatchEvent(new Event('input'));
            const look = () => {
              const r = document.querySelector('.trow[data-tag="' + name + '"]:not([hidden]) .values .val');
              if (r && r.textContent !== '–') return done(performance.now() - t0);
              if (performance.now() - t0 > 10000) return done(-1);
              requestAnimationFrame(look);
            };
            requestAnimationFrame(look);""", text, name)

    def scroll_frames(self, seconds=3.0):
        """Scrolls the list 40 px a frame; the frames and those late by half a frame or more."""
        return self.d.execute_async_script("""
            const [seconds, done] = arguments;
            const box = document.getElementById('tag-scroll');
            const gaps = [];
            let last = performance.now();
            const t0 = last;
            const step = (t) => {
              gaps.push(t - last);
              last = t;
              box.scrollTop += 40;
              if (t - t0 < seconds * 1000) requestAnimationFrame(step);
              else {
                gaps.shift();
                const sorted = gaps.slice().sort((a, b) => a - b);
                const frame = sorted[Math.floor(sorted.length / 2)];
                done({frames: gaps.length, late: gaps.filter((g) => g > 1.5 * frame).length, frame: frame,
                      worst: sorted[sorted.length - 1], top: box.scrollTop});
              }
            };
            requestAnimationFrame(step);""", seconds)

    def small_targets(self):
        """Visible things to touch under 44 px either way, and inputs with text under 16 px."""
        return self.js("""
            const out = [];
            const seen = (e) => { const r = e.getBoundingClientRect();
              return r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth; };
            for (const e of document.querySelectorAll('button, select, input, a[href], label')) {
              if (!seen(e) || e.closest('[hidden]')) continue;
              // A checkbox is touched through its label.
              const target = e.type === 'checkbox' && e.closest('label') ? e.closest('label') : e;
              const r = target.getBoundingClientRect();
              if (r.width < 44 || r.height < 44) out.push([e.tagName + (e.id ? '#' + e.id : '.' + e.className), Math.round(r.width), Math.round(r.height)]);
              if ((e.tagName === 'INPUT' && e.type !== 'checkbox') || e.tagName === 'SELECT') {
                const px = parseFloat(getComputedStyle(e).fontSize);
                if (px < 16) out.push([e.tagName + (e.id ? '#' + e.id : '') + ' font', px]);
              }
            }
            return out;""")

    def size(self, size):
        """The viewport itself at this size (a phone's as a phone has it)."""
        self.d.set_window_size(size[0], size[1] + 200)
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": size[0] < 640})

    def shot(self, name, size):
        self.size(size)
        time.sleep(1.5)
        path = os.path.join(SHOTS, name)
        self.d.save_screenshot(path)
        return path

    # --- the test ---

    def test_plant(self):
        first = self.open()
        FIGURES["first full screen (ms from navigation)"] = round(first)
        self.assertLess(first, FIRST_SCREEN_MS)
        self.assertEqual(self.js("return document.querySelectorAll('.trow').length") < 80, True,
                         "only the rows on screen are drawn")
        wait_for("count", lambda: self.js("return document.getElementById('tag-count').textContent") ==
                 "%d tags" % TAGS)
        wait_for("live", lambda: self.d.find_element(By.ID, "live").text == "live", timeout=10)
        self.assertEqual(self.console_errors(), [])

        # The events stream follows the rows on screen only.
        names = self.js("return state.streamNames.split(',')")
        self.assertLess(len(names), 60)
        # fbsim's program counts D0 on every station: the top rows move.
        before = self.row_text("D0@1", ".values")
        wait_for("D0@1 moves", lambda: self.row_text("D0@1", ".values") not in (before, None), timeout=5)

        # A search shows its row; the figure is the slowest of three.
        times = [self.search_ms(t, n) for t, n in (("D77@5", "D77@5"), ("@17 D300", "D300@17"), ("f32", "D400@1/f32"))]
        FIGURES["search to its row on screen (ms, slowest of 3)"] = round(max(times))
        self.assertTrue(all(t >= 0 for t in times), times)
        self.assertLess(max(times), SEARCH_MS)
        wait_for("typed value", lambda: self.row_text("D400@1/f32", ".values") == "21.5 °C")
        self.assertEqual(self.row_text("D400@1/f32", ".type"), "D · f32 · °C")
        self.assertEqual(self.row_text("D400@1/f32", ".quality"), "good")
        self.assertEqual(self.row_text("D400@1/f32", ".station"), "1")
        # The API answers the same search with its own count.
        api = get_json(self.gate.url + "/api/tags?q=f32&limit=5")
        self.assertEqual([t["name"] for t in api["tags"]], ["D400@1/f32"])
        self.assertEqual((api["matched"], api["total"]), (1, TAGS))

        # A write in plain words: not a number, too large, then written with its time.
        self.js("document.getElementById('token').value = arguments[0]", TOKEN)
        self.search_ms("D410", "D410@2/s16")
        box = self.d.find_element(By.CSS_SELECTOR, '.trow[data-tag="D410@2/s16"] .write-input')
        button = self.d.find_element(By.CSS_SELECTOR, '.trow[data-tag="D410@2/s16"] .write-button')
        for typed, said in (("abc", "not a number: abc"), ("40000", "too large for this tag: -32768 to 32767"),
                            ("-7", "written ")):
            box.clear()
            box.send_keys(typed)
            button.click()
            wait_for("write result " + typed, lambda: (self.row_text("D410@2/s16", ".write-result") or "").startswith(said))
        wait_for("written value", lambda: self.row_text("D410@2/s16", ".values") == "-7")
        self.js("document.getElementById('token').value = ''")

        # Search view, both widths; the events stream follows the rows found.
        self.search_ms("@5 D1", "D1@5")
        wait_for("stream follows", lambda: "D1@5" in self.js("return state.streamNames.split(',')"), timeout=3)
        time.sleep(1.5)
        self.assertEqual(self.row_text("D1@5", ".age"), "now")
        self.shot("fbgate-search-desktop.png", DESKTOP)
        self.shot("fbgate-search-phone.png", PHONE)
        self.size(DESKTOP)

        # Back to the whole list; two charted tags on two axes.
        for name in ("D0@1", "D1@1"):
            self.search_ms(name, name)
            self.d.find_element(By.CSS_SELECTOR, '.trow[data-tag="%s"] .tick label' % name).click()
        self.search_ms("", "D0@1")
        wait_for("chart", lambda: self.js("return state.chart ? state.chart.numRows() : 0") > 3, timeout=8)
        axes = self.js("return [...state.series.keys()].map((n) => [n, axisOf(n)])")
        self.assertEqual(dict(axes), {"D0@1": "y", "D1@1": "y2"}, "D0 counts into the thousands, D1 holds 3")
        self.assertIn("D0@1", self.js("return document.getElementById('chart-legend').textContent"))
        self.assertFalse(self.d.find_element(By.ID, "csv").get_attribute("disabled"))
        # Spans are cancellable: a quick change of span leaves the last one drawn.
        self.js("const s = document.getElementById('span'); s.value = '900'; s.dispatchEvent(new Event('change'));"
                "s.value = '60'; s.dispatchEvent(new Event('change'));")
        wait_for("span 1 min loaded", lambda: self.js("return state.chartLoad === null && !!state.chart"), timeout=8)
        self.shot("fbgate-default-desktop.png", DESKTOP)
        self.shot("fbgate-default-phone.png", PHONE)
        # The trend below the list.
        for size, name in ((DESKTOP, "fbgate-trend-desktop.png"), (PHONE, "fbgate-trend-phone.png")):
            self.size(size)
            self.js("document.getElementById('trend-section').scrollIntoView()")
            self.shot(name, size)
        self.js("window.scrollTo(0, 0)")

        # At phone width: nothing smaller than 44 px to touch, 16 px in inputs.
        self.size(PHONE)
        time.sleep(0.8)
        small = self.small_targets()
        FIGURES["touch targets under 44 px at 390 px wide"] = len(small)
        self.assertEqual(small, [])
        self.size(DESKTOP)
        time.sleep(0.5)

        # Scrolling: frames late by half a frame or more.
        s = self.scroll_frames()
        FIGURES["frames late while scrolling"] = "%d of %d (median frame %.1f ms, worst %.1f ms)" % (
            s["late"], s["frames"], s["frame"], s["worst"])
        self.assertGreater(s["top"], 1000)
        self.assertLess(s["late"], DROPPED_FRAMES * s["frames"], s)
        self.js("document.getElementById('tag-scroll').scrollTop = 0")

        # The heap after live updates: SOAK[1] against SOAK[0] seconds.
        loaded = time.time()
        time.sleep(max(0, SOAK[0] - (time.time() - loaded)))
        h1 = self.heap()
        time.sleep(max(0, SOAK[1] - (time.time() - loaded)))
        h2 = self.heap()
        FIGURES["JS heap after %d s / after %d s" % (SOAK[1], SOAK[0])] = "%.2f MB / %.2f MB (%.2f)" % (
            h2 / 1e6, h1 / 1e6, h2 / h1)
        self.assertLess(h2, HEAP_GROWTH * h1)
        self.assertEqual(self.console_errors(), [])

        # The wall, both widths: large values, station badges, no write boxes.
        self.open("?view=wall")
        wait_for("tiles", lambda: self.js("return document.querySelectorAll('.tile:not([hidden])').length") > 10)
        self.assertEqual(self.js("return document.querySelectorAll('.write-box:not([hidden])').length"), 0)
        self.assertEqual(self.js("return getComputedStyle(document.querySelector('main')).display"), "none")
        self.shot("fbgate-wall-desktop.png", DESKTOP)
        self.shot("fbgate-wall-phone.png", PHONE)
        self.size(DESKTOP)

        # Every station lost: the page says so; back without a reload.
        self.open()
        self.sim.stop()
        stopped = time.time()
        # Each station is down after three abandonments in a row: 32 of them take a while.
        wait_for("no station answers", lambda: self.d.find_element(By.ID, "live").text == "no station answers",
                 timeout=60)
        FIGURES["every station shown down after fbsim stopped (s)"] = round(time.time() - stopped, 1)
        wait_for("link down", lambda: self.row_text("D0@1", ".quality") == "link down", timeout=5)
        self.assertNotEqual(self.row_text("D0@1", ".values"), "–", "the last value stays")
        time.sleep(2.5)
        self.shot("fbgate-link-down-desktop.png", DESKTOP)
        self.shot("fbgate-link-down-phone.png", PHONE)
        self.size(DESKTOP)
        marker = self.js("window.__noReload = 1; return 1")
        self.sim.start()
        wait_for("live again", lambda: self.d.find_element(By.ID, "live").text == "live", timeout=30)
        wait_for("good again", lambda: self.row_text("D0@1", ".quality") == "good", timeout=10)
        self.assertEqual(self.js("return window.__noReload"), marker, "no reload")

        # The gateway itself restarted: the page finds it again.
        port = int(self.gate.url.rsplit(":", 1)[1])
        args = self.gate.child.args[3:]
        self.gate.stop()
        wait_for("gateway lost", lambda: self.d.find_element(By.ID, "live").text.startswith("gateway not reachable"),
                 timeout=10)
        http = [i for i, a in enumerate(args) if a == "--config"]
        cfg = args[http[0] + 1]
        with open(cfg) as f:
            c = json.load(f)
        c["http"]["listen"] = "127.0.0.1:%d" % port
        with open(cfg, "w") as f:
            json.dump(c, f)
        self.gate = Gate(["--config", cfg], token=TOKEN)
        wait_for("live after a restart", lambda: self.d.find_element(By.ID, "live").text == "live", timeout=30)
        self.assertEqual(self.js("return window.__noReload"), marker, "no reload")


if __name__ == "__main__":
    args = sys.argv[1:]
    webrig.take_build(args)
    SHOTS = os.path.join(webrig.BUILD, "screenshots")
    screenshots_arg = webrig.take_option(args, "--screenshots")
    if screenshots_arg is not None:
        SHOTS = os.path.abspath(screenshots_arg)
    soak_arg = webrig.take_option(args, "--soak")
    if soak_arg is not None:
        SOAK = tuple(int(x) for x in soak_arg.split(","))
    os.makedirs(SHOTS, exist_ok=True)
    result = unittest.main(argv=[sys.argv[0]] + args, verbosity=2, exit=False).result
    for k, v in FIGURES.items():
        print("figure: %s: %s" % (k, v))
    sys.exit(0 if result.wasSuccessful() else 1)
