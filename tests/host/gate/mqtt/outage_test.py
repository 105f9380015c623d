#!/usr/bin/python3
"""fbgate loses nothing while the broker is away.

fbgate reaches a mosquitto broker through a TCP relay the test cuts for
OUTAGE_S seconds while fbsim's program changes D0 at every scan and fbgate
polls it every 10 ms; a paho subscriber on the broker itself stays
connected. Every change fbgate saw (its history holds every one) must
arrive, in order, with its original time, and fbgate must be connected
again within 2 s of the relay's return. Values go at QoS 1: a message the
broker took whose PUBACK the cut lost is sent again, so the one repeat
allowed is that message, at once, the same payload (same value, same time
stamp) within moments of the cut; none other twice. Sparkplug sends data
at QoS 0, as Sparkplug B requires: there a change handed to the socket in
the instant of the cut may be lost, and only then.

usage: outage_test.py --build DIR [OUTAGE_S]
"""
import json
import os
import select
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "web"))
import webrig  # noqa: E402
from webrig import Fbsim, Gate, free_port, wait_for  # noqa: E402

import paho.mqtt.client as mqtt  # noqa: E402  (python3-paho-mqtt)

OUTAGE_S = 5.0


class Relay:
    """Forwards a port to the broker until cut; cut closes every connection and refuses new ones."""

    def __init__(self, target_port):
        self.target = target_port
        self.port = free_port()
        self.lock = threading.Lock()
        self.pairs = []
        self.listener = None
        self.up()

    def up(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(8)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                a, _ = listener.accept()
            except OSError:
                return
            b = socket.create_connection(("127.0.0.1", self.target))
            with self.lock:
                self.pairs.append((a, b))
            threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, a, b):
        try:
            while True:
                ready, _, _ = select.select([a, b], [], [], 0.5)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        raise OSError
                    (b if s is a else a).sendall(data)
        except OSError:
            a.close()
            b.close()

    def cut(self):
        # shutdown wakes the accepting thread: a bare close would leave the
        # socket listening in the kernel.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for a, b in self.pairs:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            self.pairs = []


class OutageTest(unittest.TestCase):
    def outage(self, gate_args, topic, decode, mqtt_file=None):
        """Runs the outage; returns what the subscriber heard (decoded), every change
        fbgate's history holds, the times of the cut and of the return, and fbgate's log."""
        work = tempfile.mkdtemp(prefix="fbgate-outage-")
        broker_port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            # The replay reaches a QoS 1 subscriber through the broker's
            # queue for it, 1000 messages by default: a longer backlog
            # needs a longer queue, as on a plant.
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 1000000\n" % broker_port)
        broker = webrig.Child(["/usr/sbin/mosquitto", "-c", conf])
        wait_for("broker", lambda: self._listens(broker_port))
        relay = Relay(broker_port)
        got = []
        sub = mqtt.Client(client_id="outage-test", clean_session=True)
        sub.on_message = lambda client, userdata, message: got.extend(decode(message))
        sub.connect("127.0.0.1", broker_port)
        sub.subscribe(topic, qos=1)
        sub.loop_start()
        sim = Fbsim({"1": {}}, ["--run"])
        db = os.path.join(work, "history.db")
        if mqtt_file is None:
            gate = Gate(["--tcp", sim.address, "--http", "0", "--interval", "10", "--mqtt",
                         "127.0.0.1:%d" % relay.port, "--history", db] + gate_args + ["D0"])
        else:
            # Settings only a file gives.
            config = os.path.join(work, "gate.json")
            with open(config, "w") as f:
                json.dump({"link": {"type": "tcp", "address": sim.address},
                           "poll": [{"interval_ms": 10, "tags": ["D0"]}],
                           "mqtt": dict({"host": "127.0.0.1", "port": relay.port}, **mqtt_file),
                           "http": {"listen": "127.0.0.1:0"}, "history": {"file": db}}, f)
            gate = Gate(["--config", config])
        try:
            wait_for("connected", lambda: "connected to" in gate.child.stderr(), timeout=10)
            time.sleep(1.5)
            relay.cut()
            cut_at = time.time()
            time.sleep(OUTAGE_S)
            relay.up()
            back_at = time.time()
            wait_for("reconnected", lambda: gate.child.stderr().count("connected to") == 2, timeout=10)
            reconnect_s = time.time() - back_at
            self.assertTrue(gate.child.wait_log("broker was away", 10), gate.child.stderr())
            time.sleep(1.5)
        finally:
            self.assertEqual(gate.stop(), 0)
            sim.stop()
            sub.loop_stop()
            broker.stop()
        con = sqlite3.connect(db)
        rows = list(con.execute(
            "SELECT s.value, s.t FROM readings s JOIN series n ON n.id = s.series WHERE n.name = 'D0@1' ORDER BY s.t"))
        seen = [int(v) for (v, _) in rows]
        self.seen_ms = {int(v): t for (v, t) in rows}
        con.close()
        return got, seen, cut_at, back_at, reconnect_s, gate.child.stderr()

    def test_every_change_arrives_after_the_broker_is_back(self):
        self.every_change_arrives(["--prefix", "t", "--mqtt-format", "json"])

    def test_a_backlog_past_the_memory_goes_through_the_history_file(self):
        # 50 messages in memory: the rest of the outage waits in the file.
        log = self.every_change_arrives([], {"prefix": "t", "format": "json", "backlog": 50})
        self.assertEqual(log.count("more are kept in the history file"), 1, log)
        self.assertNotIn("changes are dropped", log)

    def every_change_arrives(self, gate_args, mqtt_file=None):
        got, seen, cut_at, back_at, reconnect_s, log = self.outage(
            gate_args, "t/1/D0", lambda m: [json.loads(m.payload)], mqtt_file)
        # A message sent again after the cut: the same as the one before it.
        repeats = [got[i] for i in range(2, len(got)) if got[i] == got[i - 1]]
        for r in repeats:
            self.assertLess(abs(self._ms(r["ts"]) - cut_at * 1000), 1000, "a repeat far from the cut: %s" % r)
        self.assertLessEqual(len(repeats), 1, repeats)
        print("repeats (ms from the cut):", [(r["value"], self._ms(r["ts"]) - cut_at * 1000) for r in repeats])
        got = [got[i] for i in range(len(got)) if i < 2 or got[i] != got[i - 1]]
        values = [m["value"] for m in got]
        # The subscriber's first message may be the retained one of before.
        start = seen.index(values[1])
        stop = seen.index(values[-1])
        expected = seen[start:stop + 1]
        during = [m for m in got if cut_at * 1000 < self._ms(m["ts"]) < back_at * 1000]
        print("outage %.1f s: %d changes while away, all %d changes from %d to %d arrived %s; "
              "%d sent again at the cut; reconnected %.2f s after the broker was back"
              % (OUTAGE_S, len(during), len(expected), expected[0], expected[-1],
                 "in order" if values[1:] == expected else "WITH GAPS OR REPEATS", len(repeats), reconnect_s))
        self.assertEqual(values[1:], expected, log)
        self.assertGreater(len(during), 50 * OUTAGE_S)
        times = [self._ms(m["ts"]) for m in got[1:]]
        self.assertEqual(times, sorted(times), "original time stamps, in order")
        self.assertLess(reconnect_s, 2.5)
        self.assertEqual(log.count("mqtt: connection to"), 1, log)
        return log

    def test_sparkplug_sends_what_changed_meanwhile_as_historical_metrics(self):
        sys.path.insert(0, os.path.join(webrig.BUILD, "tests", "host", "gate", "sparkplug_py"))
        import sparkplug_b_pb2 as sp  # made by the build from fbgate's schema

        aliases = {}

        def decode(message):
            p = sp.Payload()
            p.ParseFromString(message.payload)
            kind = message.topic.split("/")[2]
            out = []
            for m in p.metrics:
                if kind == "DBIRTH" and m.name == "D0":
                    aliases[m.alias] = "D0"
                if kind in ("DBIRTH", "DDATA") and (m.name == "D0" or aliases.get(m.alias) == "D0"):
                    out.append((kind, m.is_historical, m.timestamp, m.int_value))
            return out

        got, seen, cut_at, back_at, reconnect_s, log = self.outage(
            ["--mqtt-format", "sparkplug", "--sparkplug", "G/N"], "spBv1.0/G/#", decode)
        data = [g for g in got if g[0] == "DDATA"]
        historical = [g for g in data if g[1]]
        values = sorted(got, key=lambda g: g[2])
        heard = sorted(set(g[3] for g in values))
        first = data[0][3]
        last = data[-1][3]
        window = [v for v in seen if first <= v <= last]
        print("sparkplug outage %.1f s: %d historical metrics, %d data values in all; reconnected %.2f s after"
              % (OUTAGE_S, len(historical), len(data), reconnect_s))
        # At QoS 0 a change handed over in the instant of the cut may be
        # lost; any other must arrive.
        lost = [(v, self.seen_ms[v] - cut_at * 1000) for v in window if v not in set(heard)]
        print("lost at the cut (ms from it):", lost)
        self.assertEqual([x for x in lost if not -100 < x[1] < 50], [], "every change the gateway saw")
        self.assertLessEqual(len(lost), 5, lost)
        twice = [g for g in data if [h[3] for h in data].count(g[3]) > 1]
        self.assertEqual(twice, [], "no value twice in DDATA (kind, historical, time, value)")
        self.assertGreater(len(historical), 50 * OUTAGE_S)
        self.assertTrue(all(cut_at * 1000 - 1000 < g[2] < back_at * 1000 + 1000 for g in historical))
        self.assertEqual([g[2] for g in historical], sorted(g[2] for g in historical))
        self.assertLess(reconnect_s, 2.5)

    @staticmethod
    def _ms(ts):
        import datetime
        return datetime.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=datetime.timezone.utc).timestamp() * 1000

    @staticmethod
    def _listens(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return False


if __name__ == "__main__":
    args = sys.argv[1:]
    webrig.take_build(args)
    if args and args[0].replace(".", "").isdigit():
        OUTAGE_S = float(args.pop(0))
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)
