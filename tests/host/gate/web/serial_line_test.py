#!/usr/bin/python3
"""fbgate on a serial line as a plant has it: fbsim behind a pty paced at the
line's speed (several stations on one RS-485 pair), fbgate reading it, its
per-station health read over the HTTP API.

usage: serial_line_test.py --build DIR [unittest options]
"""
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrig  # noqa: E402
from webrig import Child, Gate, get_json, tag, tool, wait_for  # noqa: E402


class LineSim:
    """fbsim on a pty at `baud` answering `stations`, station s holding D100 = 100 + s."""

    def __init__(self, baud, stations, extra=()):
        self.dir = tempfile.mkdtemp(prefix="fbsim-line-")
        memory = os.path.join(self.dir, "memory.json")
        with open(memory, "w") as f:
            json.dump({str(s): {"D100": [100 + s, 7, 8]} for s in stations}, f)
        self.child = Child([tool("fbsim"), "--pty", "--baud", str(baud), "--station",
                            ",".join(str(s) for s in stations), "--memory", memory] + list(extra))
        self.pty = self.child.wait_line("pty ")

    def stop(self):
        return self.child.stop()


def stations(gate):
    return {s["station"]: s for s in get_json(gate.url + "/api/stations")["stations"]}


class SerialLineTest(unittest.TestCase):
    def setUp(self):
        self.sim = self.gate = None

    def tearDown(self):
        if self.gate:
            self.gate.stop()
            # The port is opened at the start and used on the exchange
            # thread: Qt says nothing of threads (its notifiers work there).
            qt = [line for line in self.gate.child.stderr().splitlines()
                  if line.startswith(("QObject:", "QSocketNotifier:", "(Parent is"))]
            self.gate = None
            self.assertEqual(qt, [])
        if self.sim:
            self.sim.stop()
            self.sim = None

    def start(self, baud, on_line, polled, extra=(), sim_extra=()):
        self.sim = LineSim(baud, on_line, sim_extra)
        tags = ["D100:3@%d" % s for s in polled]
        self.gate = Gate(["--port", self.sim.pty, "--baud", str(baud), "--http", "0", "--interval", "0"] +
                         list(extra) + tags)

    def test_two_speeds_every_station_read_and_up(self):
        for baud in (9600, 115200):
            with self.subTest(baud=baud):
                self.start(baud, [1, 2, 3], [1, 2, 3])
                for s in (1, 2, 3):
                    wait_for("D100@%d good" % s, lambda: tag(self.gate, "D100:3@%d" % s)["quality"] == "good")
                    self.assertEqual(tag(self.gate, "D100:3@%d" % s)["values"], [100 + s, 7, 8])
                st = stations(self.gate)
                for s in (1, 2, 3):
                    self.assertEqual((st[s]["state"], st[s]["retries"], st[s]["abandoned"]), ("up", 0, 0), st[s])
                    # One read of 3 registers: 16 + 21 characters and the turnaround, no more than a few ms over.
                    wire = (16 + 21) * 10 * 1000.0 / baud + 2
                    self.assertGreater(st[s]["latency_p50_ms"], wire * 0.9, st[s])
                    self.assertLess(st[s]["latency_p50_ms"], wire * 1.5 + 2, st[s])
                self.tearDown()

    def test_an_echoing_line_with_and_without_echo_given(self):
        for given in ([], ["--echo"]):
            with self.subTest(given=given):
                self.start(38400, [1, 2], [1, 2], extra=given, sim_extra=["--echo"])
                for s in (1, 2):
                    wait_for("D100@%d good" % s, lambda: tag(self.gate, "D100:3@%d" % s)["quality"] == "good")
                    self.assertEqual(tag(self.gate, "D100:3@%d" % s)["values"], [100 + s, 7, 8])
                st = stations(self.gate)
                for s in (1, 2):
                    self.assertEqual((st[s]["state"], st[s]["retries"], st[s]["abandoned"]), ("up", 0, 0), st[s])
                self.tearDown()

    def test_a_silent_station_is_down_and_probed_once_a_time(self):
        # Station 3 is polled but not on the line.
        self.start(115200, [1, 2, 4], [1, 2, 3, 4])
        wait_for("station 3 down", lambda: stations(self.gate)[3]["state"] == "down", timeout=20)
        down = stations(self.gate)[3]
        self.assertEqual(down["why"], "no reply")
        self.assertEqual(down["good"], 0)
        # The probes back off from 250 ms: a few of them within 2 s, each a
        # single frame given up at its first timeout, none retried.
        time.sleep(2.0)
        st = stations(self.gate)
        later = st[3]
        probes = later["frames"] - down["frames"]
        self.assertGreaterEqual(probes, 2, later)
        self.assertEqual(later["abandoned"] - down["abandoned"], probes, later)
        self.assertEqual(later["retries"], down["retries"], later)
        self.assertEqual(later["state"], "down")
        for s in (1, 2, 4):
            self.assertEqual((st[s]["state"], st[s]["retries"], st[s]["abandoned"]), ("up", 0, 0), st[s])
            self.assertEqual(tag(self.gate, "D100:3@%d" % s)["quality"], "good")
        self.assertNotEqual(tag(self.gate, "D100:3@3")["quality"], "good")


if __name__ == "__main__":
    args = sys.argv[1:]
    webrig.take_build(args)
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
