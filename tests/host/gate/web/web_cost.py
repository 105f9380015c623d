#!/usr/bin/python3
"""Figures of fbgate's web side (docs/FBGATE.md), not a pass/fail test.

--cost: exchanges per second on the link with and without 10 Server-Sent
Events clients and 100 API requests a second, alternating runs, and how
long after the image changed an events client sees the change.
--history: changes per second the history records while polling 16
stations as fast as the link goes, the poll's cycles per second with and
without the history, and the bytes per sample on disk.

usage: web_cost.py --build DIR [--cost] [--history] [--seconds S]
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrig  # noqa: E402
from webrig import Events, Fbsim, Gate, request  # noqa: E402


def metric(gate, name):
    body = request(gate.url + "/metrics")[2].decode()
    m = re.search(r"^%s (\S+)$" % re.escape(name), body, re.M)
    return float(m.group(1)) if m else 0.0


def rate(gate, name, seconds):
    a, t0 = metric(gate, name), time.time()
    time.sleep(seconds)
    b, t1 = metric(gate, name), time.time()
    return (b - a) / (t1 - t0)


class ApiLoad:
    """About `per_second` requests a second, spread over the API's reads."""

    def __init__(self, gate, per_second):
        self.gate, self.per_second, self.done, self.count = gate, per_second, False, 0
        self.paths = ["/api/tags", "/api/stations", "/api/tags/D0:4", "/api/history?tag=D0@1&from=-5", "/metrics",
                      "/api/gateway", "/api/tags", "/app.js"]
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        start = time.time()
        while not self.done:
            request(self.gate.url + self.paths[self.count % len(self.paths)])
            self.count += 1
            delay = start + self.count / self.per_second - time.time()
            if delay > 0:
                time.sleep(delay)

    def stop(self):
        self.done = True
        self.thread.join()


def cost(seconds):
    sim = Fbsim({"1": {}}, ["--run"])
    gate = Gate(["--tcp", sim.address, "--http", "0", "--interval", "0", "D0:4", "M0:16", "DRC200", "R0:8"])
    try:
        time.sleep(2)
        quiet, loaded, lags, api_rates = [], [], [], []
        for _ in range(3):
            quiet.append(rate(gate, "fbgate_link_exchanges_total", seconds))
            clients = [Events(gate.url) for _ in range(10)]
            load = ApiLoad(gate, 100)
            time.sleep(0.5)
            n0 = load.count
            loaded.append(rate(gate, "fbgate_link_exchanges_total", seconds))
            api_rates.append((load.count - n0) / seconds)
            load.stop()
            for c in clients:
                lags += [e[0] * 1000 - e[2]["changed_ms"] for e in c.of("tag")]
                c.close()
        lags.sort()
        q, l_ = sum(quiet) / len(quiet), sum(loaded) / len(loaded)
        print("exchanges/s without web clients: %s (mean %.0f)" % (", ".join("%.0f" % x for x in quiet), q))
        print("exchanges/s with 10 SSE clients and %.0f API req/s: %s (mean %.0f)" %
              (sum(api_rates) / len(api_rates), ", ".join("%.0f" % x for x in loaded), l_))
        print("difference: %+.1f %%" % (100.0 * (l_ - q) / q))
        print("SSE: %d events; image change to client: p50 %.1f ms, p99 %.1f ms, max %.1f ms" %
              (len(lags), lags[len(lags) // 2], lags[int(len(lags) * 0.99)], lags[-1]))
    finally:
        gate.stop()
        sim.stop()


def history(seconds):
    stations = list(range(1, 17))
    sim = Fbsim({str(s): {} for s in stations}, ["--run", "--station", ",".join(map(str, stations))])
    tags = []
    for s in stations:
        tags += ["D0@%d" % s, "RT0@%d" % s, "DRC200@%d" % s, "Y0@%d" % s, "RC0@%d" % s]
    work = tempfile.mkdtemp(prefix="fbgate-figures-")
    db = os.path.join(work, "history.db")
    try:
        runs = {}
        for label, extra in (("without history", []), ("with history", ["--history", db]),
                             ("without history ", []), ("with history ", ["--history", db])):
            gate = Gate(["--tcp", sim.address, "--http", "0", "--interval", "0"] + extra + tags)
            time.sleep(2)
            r0, t0 = metric(gate, "fbgate_history_rows_total"), time.time()
            cycles = rate(gate, "fbgate_poll_cycles_total", seconds)
            rows = (metric(gate, "fbgate_history_rows_total") - r0) / (time.time() - t0)
            runs.setdefault(label.strip(), []).append((cycles, rows))
            gate.stop()
        for label, rs in runs.items():
            print("%s: %s cycles/s, %s history rows/s" % (label, ", ".join("%.0f" % c for c, _ in rs),
                                                           ", ".join("%.0f" % r for _, r in rs)))
        import sqlite3
        con = sqlite3.connect(db)
        n = con.execute("SELECT count(*) FROM readings").fetchone()[0]
        con.close()
        size = os.path.getsize(db) + (os.path.getsize(db + "-wal") if os.path.exists(db + "-wal") else 0)
        print("history file: %d rows in %d bytes: %.1f bytes per sample" % (n, size, size / n))
    finally:
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--cost", action="store_true")
    ap.add_argument("--history", action="store_true")
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()
    webrig.set_build(a.build)
    if a.cost or not a.history:
        cost(a.seconds)
    if a.history or not a.cost:
        history(a.seconds)
