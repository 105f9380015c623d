#!/usr/bin/python3
"""fbgate's history survives a SIGKILL in the middle of writing.

fbsim runs its program (D0 counts scans), fbgate polls D0 every 20 ms and
records every change; it is killed at a moment that falls anywhere in its
write batches, three times over the same file. After each kill the file
must pass PRAGMA integrity_check and hold every change of D0 up to about a
second before the kill, with no gap in the run.

usage: history_crash_test.py --build DIR
"""
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrig  # noqa: E402
from webrig import Fbsim, Gate, wait_for  # noqa: E402

INTERVAL_MS = 20


class HistoryCrashTest(unittest.TestCase):
    def test_a_history_that_cannot_open_is_said_and_the_rest_is_served(self):
        work = tempfile.mkdtemp(prefix="fbgate-history-")
        missing = os.path.join(work, "not-yet")
        db = os.path.join(missing, "history.db")
        config = os.path.join(work, "gate.json")
        with open(config, "w") as f:
            f.write('{"poll": [{"tags": ["D0"]}], "modbus": {}, "history": {"file": "%s"}}' % db)
        check = subprocess.run([webrig.tool("fbgate"), "--check", config], capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(check.returncode, 2, check.stderr)
        self.assertIn("error: history %s" % db, check.stderr)
        sim = Fbsim({"1": {"D0": 5}})
        gate = Gate(["--tcp", sim.address, "--http", "0", "--history", db, "D0"])
        try:
            wait_for("values served", lambda: webrig.tag(gate, "D0")["quality"] == "good")
            history = webrig.get_json(gate.url + "/api/gateway")["history"]
            self.assertEqual(history["state"], "trouble")
            self.assertIn("unable to open database file", history["trouble"])
            os.mkdir(missing)
            wait_for("history open", lambda: webrig.get_json(gate.url + "/api/gateway")["history"]["state"] == "ok",
                     timeout=15)
            self.assertTrue(gate.child.wait_log("writing again", timeout=5), gate.child.stderr())
        finally:
            self.assertEqual(gate.stop(), 0)
            sim.stop()
        log = gate.child.stderr()
        self.assertEqual(log.count("serving without it"), 1, log)
        self.assertEqual(log.count("writing again"), 1, log)
        self.assertRegex(log, r"history %s: \d+ rows written" % db)
        shutil.rmtree(work, ignore_errors=True)

    def test_sigkill_leaves_a_sound_file_with_every_change(self):
        sqlite_cli = shutil.which("sqlite3")
        if not sqlite_cli:
            self.fail("sqlite3 (the command-line shell, package sqlite3) is missing: make deps")
        work = tempfile.mkdtemp(prefix="fbgate-history-")
        db = os.path.join(work, "history.db")
        sim = Fbsim({"1": {}}, ["--run"])
        rng = random.Random(23)
        try:
            for round_ in range(3):
                gate = Gate(["--tcp", sim.address, "--http", "0", "--interval", str(INTERVAL_MS), "--history", db,
                             "D0", "DRC200", "M0:16"])
                started = time.time()
                wait_for("rows written", lambda: os.path.exists(db + "-wal"))
                # Anywhere within the write batches (every 250 ms).
                time.sleep(1.5 + rng.random())
                killed = time.time()
                gate.child.kill()
                with self.subTest(round=round_):
                    check = subprocess.run([sqlite_cli, db, "PRAGMA integrity_check;"], capture_output=True,
                                           text=True, timeout=30)
                    self.assertEqual(check.stdout.strip(), "ok", check.stderr)
                    con = sqlite3.connect(db)
                    rows = con.execute(
                        "SELECT s.t, s.value FROM readings s JOIN series n ON n.id = s.series"
                        " WHERE n.name = 'D0@1' AND s.t >= ? ORDER BY s.t", (int(started * 1000),)).fetchall()
                    con.close()
                    self.assertGreater(len(rows), 20)
                    last = rows[-1][0] / 1000.0
                    self.assertGreater(last, killed - 1.0, "changes up to the last second")
                    print("round %d: last change recorded %.0f ms before the kill, %d rows of D0" %
                          (round_, 1000 * (killed - last), len(rows)))
                    # D0 changes at every poll: no run of polls is missing.
                    gaps = [(b[0] - a[0]) for a, b in zip(rows, rows[1:])]
                    self.assertLess(max(gaps), 10 * INTERVAL_MS + 200, gaps)
                    values = [v for _, v in rows]
                    self.assertEqual(values, sorted(values))
        finally:
            sim.stop()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    webrig.take_build(args)
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
