#!/usr/bin/python3
"""fbgate's history on a file that stops growing, as on a full disk.

No mount is needed: fbgate starts with a small file size limit
(RLIMIT_FSIZE, SIGXFSZ ignored so that a write past it fails with EFBIG
instead of ending the process). fbsim runs its program (D0 counts scans),
fbgate polls every 20 ms into the history until its log reaches the limit.
Then: the trouble is said once, in words, and shown by /api/gateway and the
status report; Modbus (pymodbus) and the web API keep answering with fresh
values. The limit is lifted from outside (prlimit): the end is said once,
the state clears, the changes that waited go in with new ones after them,
and the file passes PRAGMA integrity_check.

usage: full_disk_test.py --build DIR
"""
import os
import resource
import shutil
import signal
import sqlite3
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "web"))
import webrig  # noqa: E402
from webrig import Fbsim, Gate, wait_for  # noqa: E402

LIMIT = 192 * 1024  # the log (-wal) reaches it in a few seconds at this rate
INTERVAL_MS = 20


def small_files():
    """In the child before fbgate: writes past LIMIT fail (EFBIG), not kill."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, resource.RLIM_INFINITY))


def modbus_d0(port):
    """D0 (holding register 6000 of unit 1, the default map) through pymodbus."""
    from pymodbus.client import ModbusTcpClient
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=2)
    try:
        if not client.connect():
            raise AssertionError("Modbus: no connection to 127.0.0.1:%d" % port)
        r = client.read_holding_registers(6000, 1, slave=1)
        if r.isError():
            raise AssertionError("Modbus: %s" % r)
        return r.registers[0]
    finally:
        client.close()


class FullDiskTest(unittest.TestCase):
    def test_a_file_that_cannot_grow_is_said_and_nothing_else_stops(self):
        work = tempfile.mkdtemp(prefix="fbgate-full-")
        db = os.path.join(work, "history.db")
        sim = Fbsim({"1": {}}, ["--run"])
        gate = Gate(["--tcp", sim.address, "--http", "0", "--modbus", "127.0.0.1:0", "--interval", str(INTERVAL_MS),
                     "--status", "1", "--history", db, "D0", "DRC200", "M0:16"], preexec=small_files)
        try:
            modbus_port = int(gate.child.wait_line("modbus ").rsplit(":", 1)[1])

            def history():
                return webrig.get_json(gate.url + "/api/gateway")["history"]

            # Until the log cannot grow.
            full = wait_for("history trouble", lambda: history() if history()["state"] == "trouble" else None,
                            timeout=30, every=0.2)
            self.assertIn("cannot write: the file size limit of the process is reached", full["trouble"])
            self.assertIn("File too large", full["trouble"])
            self.assertIn("changes wait in memory", full["trouble"])
            rows_full = full["rows"]

            # Meanwhile Modbus and the web side answer with values that move.
            seen_modbus, seen_web = set(), set()
            end = time.time() + 2.5
            while time.time() < end:
                seen_modbus.add(modbus_d0(modbus_port))
                d0 = webrig.tag(gate, "D0")
                self.assertEqual(d0["quality"], "good", d0)
                seen_web.add(str(d0.get("value", d0.get("values"))))
                time.sleep(0.1)
            self.assertGreater(len(seen_modbus), 5, seen_modbus)
            self.assertGreater(len(seen_web), 5, seen_web)
            still = history()
            self.assertEqual(still["state"], "trouble")
            self.assertEqual(still["rows"], rows_full, "nothing went into the file")
            self.assertIn("; history %s: cannot write: the file size limit" % db, gate.child.stderr(),
                          "the status report names the trouble")

            # The limit lifted from outside: the file takes the changes again.
            lifted = time.time()
            resource.prlimit(gate.child.p.pid, resource.RLIMIT_FSIZE,
                             (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            wait_for("history ok", lambda: history()["state"] == "ok", timeout=10, every=0.1)
            self.assertNotIn("trouble", history())
            self.assertTrue(gate.child.wait_log("writing again", timeout=5), gate.child.stderr())
            wait_for("new rows", lambda: history()["rows"] > rows_full + 100, timeout=10, every=0.1)
            time.sleep(0.5)
        finally:
            code = gate.stop()
            sim.stop()
        self.assertEqual(code, 0, gate.child.stderr())
        log = gate.child.stderr()
        said = [line for line in log.splitlines() if "fbgate: history" in line]
        self.assertEqual(len(said), 2, "\n".join(said))
        self.assertIn("cannot write: the file size limit of the process is reached", said[0])
        self.assertRegex(said[1], r"writing again \(\d+ changes that waited written, 0 lost meanwhile\)")
        waited = int(said[1].split("writing again (")[1].split(" ")[0])
        self.assertGreater(waited, 100, "the changes of the 2.5 s in trouble waited")

        con = sqlite3.connect(db)
        try:
            self.assertEqual(con.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            rows = con.execute("SELECT s.t, s.value FROM readings s JOIN series n ON n.id = s.series"
                               " WHERE n.name = 'D0@1' ORDER BY s.t").fetchall()
        finally:
            con.close()
        # Every poll's change of D0 is there, across the trouble: no gap
        # longer than a few polls, and rows from after the limit went.
        gaps = [b[0] - a[0] for a, b in zip(rows, rows[1:])]
        self.assertLess(max(gaps), 10 * INTERVAL_MS + 200, "a gap in D0's rows")
        self.assertGreater(rows[-1][0] / 1000.0, lifted + 0.3)
        self.assertEqual([v for _, v in rows], sorted(v for _, v in rows))
        print("trouble after %d rows; %d changes waited; %d rows of D0, the longest gap %d ms" %
              (rows_full, waited, len(rows), max(gaps)))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    webrig.take_build(args)
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
