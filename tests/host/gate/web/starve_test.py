#!/usr/bin/python3
"""fbgate's web side under crowds: idle connections, clients that send a
byte a second, and many connections from one address cost an operator's
requests nothing.

usage: starve_test.py --build DIR [unittest options]
"""
import http.client
import os
import resource
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrig  # noqa: E402
from webrig import Fbsim, Gate  # noqa: E402

IDLE, SLOW = 1000, 100
# fbgate's settings: connections per address, deadline of a whole request.
PER_ADDRESS, DEADLINE_S = 32, 10


def connect(port, source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def closed_by_peer(s):
    s.setblocking(False)
    try:
        return s.recv(4096) == b""
    except BlockingIOError:
        return False
    except (ConnectionResetError, OSError):
        return True


class StarveTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        self.sim = Fbsim({"1": {"D0": [1, 2, 3, 4]}})
        self.gate = Gate(["--tcp", self.sim.address, "--http", "0", "D0:4"])
        self.port = int(self.gate.url.rsplit(":", 1)[1])
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        self.gate.stop()
        self.sim.stop()

    def timed_get(self, conn):
        t = time.monotonic()
        conn.request("GET", "/api/tags")
        r = conn.getresponse()
        r.read()
        return r.status, (time.monotonic() - t) * 1000

    def operator(self, seconds):
        """An operator polling every 0.4 s, on one keep-alive connection and on fresh ones."""
        times, statuses = [], []
        keep = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            status, ms = self.timed_get(keep)
            statuses.append(status)
            times.append(ms)
            fresh = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            status, ms = self.timed_get(fresh)
            fresh.close()
            statuses.append(status)
            times.append(ms)
            time.sleep(0.4)
        keep.close()
        return times, statuses

    def test_idle_and_slow_clients_starve_nobody(self):
        alone, _ = self.operator(2)
        # Idle connections from 40 addresses (25 each, under the cap per
        # address), slow ones from 4 more: a byte a second of a request.
        idle = [connect(self.port, "127.0.0.%d" % (2 + i % 40)) for i in range(IDLE)]
        slow = [connect(self.port, "127.0.0.%d" % (50 + i % 4)) for i in range(SLOW)]
        self.socks += idle + slow
        stop = threading.Event()

        def trickle():
            head = b"GET /api/tags HTTP/1.1\r\nHost: x\r\n" + b"X-Pad: " + b"a" * 200
            i = 0
            while not stop.is_set():
                for s in slow:
                    try:
                        s.send(head[i % len(head):i % len(head) + 1])
                    except OSError:
                        pass
                i += 1
                stop.wait(1)

        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        try:
            time.sleep(1)
            # For longer than the deadline.
            times, statuses = self.operator(DEADLINE_S + 2)
        finally:
            stop.set()
            t.join(5)
        print("operator /api/tags: alone %d requests, median %.2f ms, max %.2f ms; beside %d idle and %d slow "
              "connections %d requests, median %.2f ms, max %.2f ms"
              % (len(alone), sorted(alone)[len(alone) // 2], max(alone), IDLE, SLOW, len(times),
                 sorted(times)[len(times) // 2], max(times)))
        self.assertEqual(set(statuses), {200})
        self.assertLess(max(times), 100, times)
        # Past the deadline every one of them has been closed by fbgate.
        time.sleep(1)
        left = [s for s in idle + slow if not closed_by_peer(s)]
        self.assertEqual(len(left), 0, "%d of %d crowd connections still open" % (len(left), IDLE + SLOW))

    def test_one_address_gets_its_share_only(self):
        crowd = [connect(self.port, "127.0.0.9") for _ in range(PER_ADDRESS + 20)]
        self.socks += crowd
        time.sleep(0.5)
        dropped = sum(1 for s in crowd if closed_by_peer(s))
        self.assertEqual(dropped, 20)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        self.assertEqual(self.timed_get(conn)[0], 200)

    def test_keep_alive_requests_do_not_wait_for_acknowledgements(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        self.timed_get(conn)
        times = sorted(self.timed_get(conn)[1] for _ in range(300))
        print("keep-alive /api/tags: median %.2f ms, p99 %.2f ms" % (times[150], times[296]))
        self.assertLess(times[150], 2)
        self.assertLess(times[296], 10)


if __name__ == "__main__":
    args = sys.argv[1:]
    webrig.take_build(args)
    unittest.main(argv=[sys.argv[0]] + args)
