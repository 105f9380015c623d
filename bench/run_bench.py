#!/usr/bin/env python3
"""Runs the benchmarks against the shipped libraries and writes docs/PERFORMANCE.md.

    bench/run_bench.py                      # the full run (make bench)
    bench/run_bench.py --quick --out /tmp/x # smoke: every benchmark runs and prints its figures

Every driver benchmark loads the library `make build` ships
(build/x86_64/libfatekfb.so, build/i386/libfatekfb.so) with dlopen; the
end-to-end rows run the fbpoll and fbsim binaries of build/x86_64 as two
processes. Timed figures are medians over repetitions; instruction counts
(callgrind) are given beside them, as they do not depend on what else the
machine is doing.

Only the full run judges the figures against the goals, with the machine's
load beside them. The smoke prints the figures and fails only when a
benchmark does not run or a figure is missing.
"""

import argparse
import datetime
import hashlib
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

BAUDS = (9600, 115200, 921600)
ARCHES = ("x86_64", "i386")


def run(cmd, env=None, **kw):
    """Runs a command, returns its standard output; fails loudly."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=full_env, **kw)
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        raise SystemExit("failed: %s (exit %d)" % (" ".join(cmd), r.returncode))
    return r.stdout


def load():
    return os.getloadavg()[0] if hasattr(os, "getloadavg") else 0.0


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cc = "unknown compiler"
    try:
        cc = run(["c++", "--version"]).splitlines()[0]
    except (SystemExit, OSError):
        pass
    rev = "unknown"
    try:
        rev = run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]).strip()
        # The document and plots this run rewrites do not count as changes.
        if run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--", ".",
                ":!docs/PERFORMANCE.md", ":!docs/perf-*.png"]).strip():
            rev += " (with uncommitted changes)"
    except (SystemExit, OSError):
        pass
    la = os.getloadavg() if hasattr(os, "getloadavg") else (0, 0, 0)
    return {
        "cpu": model,
        "cores": os.cpu_count(),
        "compiler": cc,
        "kernel": platform.release(),
        "load_start": "%.2f %.2f %.2f" % la,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "rev": rev,
    }


def library_info(tree):
    """What the shipped library is: file, build type, compile flags, digest."""
    lib = os.path.join(tree, "libfatekfb.so")
    info = {"path": os.path.relpath(lib, ROOT) if lib.startswith(ROOT) else lib}
    if not os.path.exists(lib):
        raise SystemExit("no library at %s: run make build first" % lib)
    with open(lib, "rb") as f:
        data = f.read()
    info["bytes"] = len(data)
    info["sha256"] = hashlib.sha256(data).hexdigest()[:12]
    build_type, flags, lto = "unknown", "", False
    try:
        with open(os.path.join(tree, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    build_type = line.split("=", 1)[1].strip()
    except OSError:
        pass
    try:
        with open(os.path.join(tree, "CMakeFiles", "fatekfb_core.dir", "flags.make")) as f:
            for line in f:
                if line.startswith("CXX_FLAGS"):
                    flags = line.split("=", 1)[1].strip()
    except OSError:
        pass
    opt = [t for t in flags.split() if re.match(r"^-O[0-3sgz]?$", t)]
    info["build_type"] = build_type
    info["opt"] = opt[-1] if opt else "?"
    info["lto"] = "-flto" in flags
    info["flags"] = " ".join(t for t in flags.split() if t.startswith(("-O", "-g", "-m", "-flto", "-DNDEBUG")))
    return info


def describe(lib):
    return "`%s` (%s, %s%s, sha256 %s)" % (lib["path"], lib["build_type"], lib["opt"], ", LTO" if lib["lto"] else "",
                                           lib["sha256"])


# ---------------------------------------------------------------------------
# Running


def timed(bench, lib, quick, repetitions):
    exe = os.path.join(bench, "bench", "fatekfb_bench")
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    args = [exe, "--library", lib, "--benchmark_out=" + out, "--benchmark_out_format=json"]
    if quick:
        args += ["--benchmark_min_time=0.001", "--benchmark_repetitions=1"]
        env = {"FATEKFB_BENCH_COLD_SAMPLES": "3"}
    else:
        args += ["--benchmark_min_time=0.3", "--benchmark_repetitions=%d" % repetitions,
                 "--benchmark_report_aggregates_only=true"]
        env = {"FATEKFB_BENCH_COLD_SAMPLES": "101"}
    run(args, env=env)
    with open(out) as f:
        data = json.load(f)
    os.unlink(out)
    results = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit("benchmark %s: %s" % (b["name"], b.get("error_message")))
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") not in ("median", "stddev"):
            continue
        if b["name"].endswith(("_BigO", "_RMS")):
            continue
        name = b.get("run_name", b["name"])
        name = re.sub(r"/(iterations|repeats):\d+|/manual_time", "", name)
        kind = b.get("aggregate_name", "median")
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        entry = results.setdefault(name, {})
        entry[kind] = b["cpu_time"] * scale  # nanoseconds
        if kind == "median":
            for k in ("request_bytes", "reply_bytes", "entries", "records", "median_ns", "flush_bytes", "stations",
                      "stations_per_block", "first_block_ms", "last_block_ms"):
                if k in b:
                    entry[k] = b[k]
            if "median_ns" in b:
                entry["median"] = b["median_ns"]  # the median call, not the mean of the iterations
            entry["label"] = b.get("label", "")
    return results, data.get("context", {})


def callgrind(exe, lib, scenario, n, out):
    run(["valgrind", "--tool=callgrind", "--collect-atstart=no", "--callgrind-out-file=" + out, exe,
         "--library", lib, scenario, str(n)])
    with open(out) as f:
        for line in f:
            m = re.match(r"^(summary|totals):\s+(\d+)", line)
            if m:
                return int(m.group(2)) / n
    raise SystemExit("no callgrind total for " + scenario)


def icounts(bench, lib, quick):
    """Instructions per operation under callgrind, or {} without valgrind."""
    if not shutil.which("valgrind"):
        return {}
    exe = os.path.join(bench, "bench", "fatekfb_icount")
    scenarios = [("read32", 2000), ("bits16", 2000), ("write1", 2000), ("write1-exchange", 2000),
                 ("get64-local", 2000), ("set64-local", 2000), ("get64-random", 2000), ("set64-random", 2000),
                 ("get64-stations", 2000), ("set64-stations", 2000)]
    for r in (1000, 100000):
        scenarios += [("get64-station-%d" % r, 2000), ("set64-station-%d" % r, 2000)]
    for mode in ("default", "station"):
        for n in (1000, 10000, 100000):
            scenarios.append(("plan-%s-%d" % (mode, n), max(1, 100000 // n // 10)))
    if quick:
        scenarios = [(s, 1 if s.startswith("plan") else 10) for s, _ in scenarios
                     if s in ("read32", "get64-random", "plan-station-1000")]
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, n in scenarios:
            counts[name] = callgrind(exe, lib, name, n, os.path.join(tmp, name + ".cg"))
    return counts


def profile(bench, lib, quick):
    """Where the instructions of a 32-register read exchange go: self cost per function."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        return None
    exe = os.path.join(bench, "bench", "fatekfb_icount")
    n = 10 if quick else 2000
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "read32.cg")
        per = callgrind(exe, lib, "read32", n, out)
        text = run(["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no", out])
    merged = {}
    for line in text.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.+)$", line)
        if not m or "PROGRAM TOTALS" in line or "=>" in line or "events annotated" in line:
            continue
        where = m.group(3)
        obj = ""
        mo = re.search(r"\s\[(.+)\]$", where)
        if mo:
            obj = os.path.basename(mo.group(1))
            where = where[:mo.start()]
        fn = where.split(":", 1)[1] if ":" in where else where
        src = where.split(":", 1)[0] if ":" in where else ""
        # Code inlined from headers is counted under the header's name: one
        # row per function, the project's sources it comes from listed.
        row = merged.setdefault(fn, {"function": fn, "sources": [], "object": "", "per_exchange": 0.0,
                                     "percent": 0.0})
        if obj and not row["object"]:
            row["object"] = obj
        if src and src != "???" and not src.startswith("/usr/") and src not in row["sources"]:
            row["sources"].append(src)
        row["per_exchange"] += int(m.group(1).replace(",", "")) / n
        row["percent"] += float(m.group(2))
    rows = sorted(merged.values(), key=lambda r: -r["per_exchange"])
    return {"per_exchange": per, "rows": rows}


def counted(bench, lib):
    return json.loads(run([os.path.join(bench, "bench", "fatekfb_counts"), "--library", lib]))


def breakdown(bench, lib, quick):
    exe = os.path.join(bench, "bench", "fatekfb_e2e")
    if not os.path.exists(exe):
        return None
    args = [exe, "--library", lib, "--seconds", "0.2" if quick else "2", "--repetitions", "1" if quick else "5"]
    return json.loads(run(args))


# --- two processes ---------------------------------------------------------


class Process:
    """A server process whose first matching line of output says where it listens."""

    def __init__(self, cmd, pattern, timeout=10.0, cpu=None):
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  preexec_fn=pin(cpu))
        self.where = None
        deadline = time.time() + timeout
        while time.time() < deadline:
            line = self.p.stdout.readline()
            if not line:
                break
            m = re.match(pattern, line.strip())
            if m:
                self.where = m.group(1)
                break
        if self.where is None:
            self.stop()
            raise SystemExit("no address from %s" % " ".join(cmd))

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def pin(cpu):
    """A preexec_fn that keeps the child on one CPU, or None."""
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


def placements():
    """Where the two processes run: as the system schedules them, and pinned to two CPUs of their own
    (the same two for fbpoll + fbsim and for the bare ping-pong), which takes out the difference between
    a wake-up on the same CPU and one on another."""
    out = [("as scheduled", None)]
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    if len(cpus) >= 2:
        out.append(("pinned to CPUs %d and %d" % (cpus[-2], cpus[-1]), (cpus[-2], cpus[-1])))
    return out


def fbpoll_command(tools, link, where, cycles, output):
    cmd = [os.path.join(tools, "fbpoll")]
    cmd += ["--tcp", where] if link == "tcp" else ["--port", where]
    cmd += ["D100:32", "--cycles", str(cycles), "--interval", "0"]
    return cmd + {"json": ["--json"], "quiet": ["--quiet"]}.get(output, [])


def fbpoll_rate(tools, link, where, cycles, output, cpu=None):
    """fbpoll polling D100:32 back to back for `cycles` cycles: good exchanges per second.

    Its own statistics give the good exchanges and the polling time (JSON
    with --json; the text on standard error otherwise); the wall time of the
    process stands in when they cannot be read."""
    cmd = fbpoll_command(tools, link, where, cycles, output)
    with tempfile.TemporaryFile(mode="w+") as out, tempfile.TemporaryFile(mode="w+") as err:
        start = time.monotonic()
        r = subprocess.run(cmd, stdout=out, stderr=err, text=True, preexec_fn=pin(cpu))
        wall = time.monotonic() - start
        err.seek(0)
        errors = err.read()
        if r.returncode != 0:
            sys.stderr.write(errors)
            raise SystemExit("failed: %s (exit %d)" % (" ".join(cmd), r.returncode))
        out.seek(0)
        last = ""
        tail = []
        for line in out:
            if line.strip():
                last = line
                tail = (tail + [line])[-20:]
    good, seconds = cycles, wall
    if output == "json":
        try:
            stats = json.loads(last).get("statistics", {})
            good = stats.get("good", cycles)
            seconds = stats.get("elapsed_ms", wall * 1e3) / 1e3
        except ValueError:
            pass
    else:
        # The text statistics end standard output, or go to standard error.
        text = "".join(tail) + errors
        m = re.search(r"statistics: (\d+) cycles? in ([\d.]+) s", text)
        g = re.search(r"good (\d+)", text)
        if m and float(m.group(2)) > 0:
            seconds = float(m.group(2))
        if g:
            good = int(g.group(1))
    if good < cycles * 0.99:
        raise SystemExit("fbpoll over %s: only %d of %d exchanges good" % (link, good, cycles))
    return good / seconds


LINKS = (("tcp", "TCP loopback", r"^tcp (\S+)$", ["--tcp", "0"]), ("pty", "pty pair", r"^pty (\S+)$", ["--pty"]))
OUTPUTS = (("plain", "plain lines (the default into a file)"), ("json", "--json"),
           ("quiet", "--quiet (the statistics only)"))
OUTPUT_SHORT = {"plain": "plain", "json": "--json", "quiet": "--quiet"}


def two_process(tools, pingpong, request, reply, quick):
    """fbpoll against fbsim, and the bare ping-pong, each as two processes, over TCP and a pty."""
    seconds = 0.2 if quick else 2.0
    reps = 1 if quick else 5
    runs = []
    for link, title, pattern, sim_args in LINKS:
        for place, cpus in placements():
            server_cpu, client_cpu = cpus if cpus else (None, None)
            driver = {o: [] for o, _ in OUTPUTS}
            bare = []
            for _ in range(reps):
                for output, _ in OUTPUTS:
                    sim = Process([os.path.join(tools, "fbsim")] + sim_args, pattern, cpu=server_cpu)
                    try:
                        probe = fbpoll_rate(tools, link, sim.where, 500 if quick else 2000, output, client_cpu)
                        driver[output].append(fbpoll_rate(tools, link, sim.where, max(200, int(probe * seconds)),
                                                          output, client_cpu))
                    finally:
                        sim.stop()
                server = Process([pingpong, "serve", link, str(request), str(reply)], pattern, cpu=server_cpu)
                try:
                    cmd = [pingpong, "client", link, server.where, str(request), str(reply), str(seconds)]
                    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       preexec_fn=pin(client_cpu))
                    if r.returncode != 0:
                        sys.stderr.write(r.stderr)
                        raise SystemExit("failed: %s (exit %d)" % (" ".join(cmd), r.returncode))
                    bare.append(json.loads(r.stdout)["exchanges_per_s"])
                finally:
                    server.stop()
            for output, otitle in OUTPUTS:
                runs.append({"name": title, "link": link, "output": output, "output_title": otitle,
                             "placement": place, "pinned": cpus is not None, "request_bytes": request,
                             "reply_bytes": reply, "driver": statistics.median(driver[output]),
                             "bare": statistics.median(bare), "driver_all": driver[output], "bare_all": bare})
    return runs


def fbpoll_instructions(tools, quick):
    """fbpoll's instructions per cycle under callgrind, over TCP against fbsim, for each output,
    and the part spent in the driver's exports: the difference of two runs of different length,
    so that start-up and the end do not count."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        return None
    short, long_ = (20, 120) if quick else (500, 3000)
    exports = ("ComCommunication", "DataCom", "GetRegisterData")
    result = []
    with tempfile.TemporaryDirectory() as tmp:
        for output, otitle in OUTPUTS:
            totals = {}
            for cycles in (short, long_):
                sim = Process([os.path.join(tools, "fbsim"), "--tcp", "0"], LINKS[0][2])
                out = os.path.join(tmp, "%s-%d.cg" % (output, cycles))
                try:
                    run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] +
                        fbpoll_command(tools, "tcp", sim.where, cycles, output))
                finally:
                    sim.stop()
                text = run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", "--auto=no", out])
                t = {"total": 0, **{e: 0 for e in exports}}
                for line in text.splitlines():
                    m = re.match(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.+)$", line)
                    if not m:
                        continue
                    v = int(m.group(1).replace(",", ""))
                    if "PROGRAM TOTALS" in line:
                        t["total"] = v
                    # An export is a plain C name; its inclusive cost may be
                    # listed more than once (by source file, without one).
                    mo = re.match(r"^\S*:(\w+)( \[.+\])?$", m.group(2))
                    if mo and mo.group(1) in exports:
                        t[mo.group(1)] = max(t[mo.group(1)], v)
                totals[cycles] = t
            per = {k: (totals[long_][k] - totals[short][k]) / (long_ - short) for k in totals[short]}
            result.append({"output": output, "output_title": otitle, "per_cycle": per})
    return result


# ---------------------------------------------------------------------------
# The cycle against the wire: fbpoll and fbgate on fbsim's paced serial line

WIRE_BAUDS = (9600, 38400, 115200)
WIRE_TURNAROUND_MS = 2.0  # fbsim's default turnaround, a typical scan
WIRE_BITS = 10            # 7E1, the PLC's factory setting
WIRE_SILENT = 17          # the station that does not answer in the fault rows
WIRE_STATIONS = 32
PROBE_PERIOD_MS = 5000    # fbgate's probe of a station that is down, once backed off


def screen_tags():
    """The 200-tag screen of section 5 (bench::HmiScreen), as fbpoll takes tags."""
    t = ["D%d:2" % (100 + 2 * k) for k in range(30)] + ["D%d" % (1000 + 3 * k) for k in range(30)]
    t += ["R%d" % (100 + 5 * k) for k in range(20)]
    t += ["RT%d" % k for k in range(10)] + ["RC%d" % k for k in range(10)]
    t += ["DRC%d" % (200 + k) for k in range(4)]
    t += ["M%d" % k for k in range(16)] + ["M%d" % (500 + k) for k in range(16)]
    t += ["X%d" % k for k in range(24)] + ["Y%d" % k for k in range(24)]
    t += ["T%d" % k for k in range(8)] + ["C%d" % k for k in range(8)]
    assert len(t) == 200
    return t


def station_tags(stations):
    """8 tags a station (D100..D105 and M0, M1), each station's neighbours given as one tag per block."""
    out = []
    for s in stations:
        out += ["D100:6@%d" % s, "M0:2@%d" % s]
    return out


def wire_ms(chars, frames, baud):
    return chars * WIRE_BITS * 1e3 / baud + frames * WIRE_TURNAROUND_MS


def cycle_plan(tools, pty, baud, tags):
    """Frames and characters of one cycle as the driver plans it: fbpoll -1 -v, its frames counted."""
    cmd = [os.path.join(tools, "fbpoll"), "--port", pty, "--baud", str(baud), "-1", "-v"] + tags
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stderr[-2000:])
        raise SystemExit("failed: %s (exit %d)" % (" ".join(cmd), r.returncode))
    frames = chars = 0
    for line in r.stderr.splitlines():
        f = line.split()
        if len(f) >= 3 and f[1] in ("TX", "RX"):
            chars += int(f[2])
            frames += f[1] == "TX"
    return frames, chars


def fbsim_line(tools, baud, stations):
    return Process([os.path.join(tools, "fbsim"), "--pty", "--baud", str(baud), "--station",
                    ",".join(str(s) for s in stations), "--run"], r"^pty (\S+)$")


def wire_fbpoll(tools, quick):
    """fbpoll polling back to back on fbsim's line: its cycle against the wire time of the cycle's frames."""
    rows = []
    for name, stations, tags in (("200-tag screen", [1], screen_tags()),
                                 ("32 stations of 8 tags", list(range(1, WIRE_STATIONS + 1)),
                                  station_tags(range(1, WIRE_STATIONS + 1)))):
        for baud in WIRE_BAUDS:
            sim = fbsim_line(tools, baud, stations)
            try:
                frames, chars = cycle_plan(tools, sim.where, baud, tags)
                wire = wire_ms(chars, frames, baud)
                cycles = 1 if quick else max(3, int(round(5000.0 / wire)))
                out = run([os.path.join(tools, "fbpoll"), "--port", sim.where, "--baud", str(baud), "--cycles",
                           str(cycles), "--interval", "0", "--json", "--quiet"] + tags)
                stats = json.loads(out.strip().splitlines()[-1])["statistics"]
            finally:
                sim.stop()
            if stats["abandoned"] or stats["retried"]:
                raise SystemExit("bench: %s at %d baud: %d retried, %d abandoned" % (
                    name, baud, stats["retried"], stats["abandoned"]))
            measured = stats["elapsed_ms"] / stats["cycles"]
            rows.append({"name": name, "baud": baud, "frames": frames, "chars": chars, "wire_ms": wire,
                         "measured_ms": measured, "cycles": stats["cycles"]})
            print("bench: wire  %-22s %6d baud: wire %8.1f ms, measured %8.1f ms (%.3f)" % (
                name, baud, wire, measured, measured / wire), flush=True)
    return rows


def gate_metric(url, name):
    import urllib.request
    text = urllib.request.urlopen(url + "/metrics", timeout=10).read().decode()
    m = re.search(r"^%s (\S+)" % re.escape(name), text, re.M)
    return float(m.group(1)) if m else None


def gate_stations(url):
    import urllib.request
    return json.loads(urllib.request.urlopen(url + "/api/stations", timeout=10).read())["stations"]


def wire_silent(tools, quick):
    """fbgate polling 32 stations back to back, one of them silent: once it is down and its probe has backed
    off, the healthy stations' cycle against their wire time, and the time lost per probe period."""
    rows = []
    everyone = list(range(1, WIRE_STATIONS + 1))
    healthy = [s for s in everyone if s != WIRE_SILENT]
    for baud in WIRE_BAUDS if not quick else WIRE_BAUDS[-1:]:
        sim = fbsim_line(tools, baud, everyone)
        try:
            frames, chars = cycle_plan(tools, sim.where, baud, station_tags(healthy))
        finally:
            sim.stop()
        wire = wire_ms(chars, frames, baud)
        sim = fbsim_line(tools, baud, healthy)
        gate = None
        try:
            gate = Process([os.path.join(tools, "fbgate"), "--driver", os.path.join(tools, "libfatekfb.so"),
                            "--port", sim.where, "--baud", str(baud), "--http", "0", "--interval", "0"] +
                           station_tags(everyone), r"^http (\S+)$", timeout=20)
            url = gate.where.rstrip("/")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                st = {s["station"]: s for s in gate_stations(url)}
                if st.get(WIRE_SILENT, {}).get("state") == "down":
                    break
                time.sleep(0.1)
            # The probe backs off from 250 ms to every 5 s.
            time.sleep(0.5 if quick else 10.0)
            # From the end of one cycle to the end of the last one after three
            # probe periods: the counter is read every 10 ms and the window
            # runs between two of its steps, whole cycles only.
            window = 1.0 if quick else 3 * PROBE_PERIOD_MS / 1e3

            def next_step(after):
                while True:
                    c = gate_metric(url, "fbgate_poll_cycles_total")
                    if c > after:
                        return c, time.monotonic()
                    time.sleep(0.01)

            c0, t0 = next_step(gate_metric(url, "fbgate_poll_cycles_total"))
            c1, t1 = c0, t0
            while t1 - t0 < window:
                c1, t1 = next_step(c1)
            st = {s["station"]: s for s in gate_stations(url)}
        finally:
            if gate:
                gate.stop()
            sim.stop()
        elapsed = (t1 - t0) * 1e3
        cycles = c1 - c0
        # The probe: a one-register read, 16 + 13 characters, fbgate's timeout for it.
        probe_timeout = 250 + math.ceil(2 * (16 + 13) * WIRE_BITS * 1e3 / baud)
        lost = elapsed - cycles * wire
        per_period = lost / (elapsed / PROBE_PERIOD_MS)
        up = [s for s in healthy if st.get(s, {}).get("state") == "up"]
        retries = sum(st[s]["retries"] + st[s]["abandoned"] for s in healthy if s in st)
        rows.append({"baud": baud, "frames": frames, "chars": chars, "wire_ms": wire, "cycles": cycles,
                     "elapsed_ms": elapsed, "measured_ms": elapsed / max(cycles, 1), "probe_timeout_ms": probe_timeout,
                     "lost_per_period_ms": per_period, "healthy_up": len(up), "healthy": len(healthy),
                     "healthy_failures": retries, "silent_state": st.get(WIRE_SILENT, {}).get("state"),
                     "silent_why": st.get(WIRE_SILENT, {}).get("why", "")})
        print("bench: wire  31 healthy + 1 silent %6d baud: wire %8.1f ms, measured %8.1f ms, lost %6.0f ms per "
              "probe period (probe timeout %d ms); station %d %s" % (
                  baud, wire, elapsed / max(cycles, 1), per_period, probe_timeout, WIRE_SILENT,
                  rows[-1]["silent_state"]), flush=True)
    return rows


WIRE_PLOT = """
set terminal pngcairo size 900,760 font ",10" noenhanced
set output '@PNG@'
set multiplot layout 2,1 title 'One poll cycle on a 7E1 serial line: computed wire time and measured cycle'
set logscale x
set xtics (9600, 19200, 38400, 57600, 115200)
set xrange [7000:150000]
set grid
set logscale y
set ylabel 'milliseconds per cycle'
set key top right
plot '@DATA@' using 1:2 with lines lw 2 lc rgb '#1f77b4' title '200-tag screen, wire time', \\
     '@DATA@' using 1:3 with points pt 7 ps 1.5 lc rgb '#1f77b4' title '200-tag screen, measured (fbpoll)', \\
     '@DATA@' using 1:4 with lines lw 2 lc rgb '#d62728' title '32 stations x 8 tags, wire time', \\
     '@DATA@' using 1:5 with points pt 5 ps 1.5 lc rgb '#d62728' title '32 stations x 8 tags, measured (fbpoll)', \\
     '@DATA@' using 1:6 with lines lw 2 dt 2 lc rgb '#2ca02c' title '31 healthy stations, wire time', \\
     '@DATA@' using 1:7 with points pt 9 ps 1.5 lc rgb '#2ca02c' title '31 healthy + 1 silent, measured (fbgate)'
unset logscale y
set xlabel 'baud'
set ylabel 'measured / wire time'
set yrange [0.98:1.12]
set key top left
plot '@DATA@' using 1:($3/$2) with linespoints lw 2 pt 7 lc rgb '#1f77b4' title '200-tag screen (fbpoll)', \\
     '@DATA@' using 1:($5/$4) with linespoints lw 2 pt 5 lc rgb '#d62728' title '32 stations x 8 tags (fbpoll)', \\
     '@DATA@' using 1:($7/$6) with linespoints lw 2 pt 9 lc rgb '#2ca02c' title '31 healthy + 1 silent, probes included (fbgate)', \\
     1.05 with lines dt 3 lw 2 lc rgb '#c00000' title 'goal for fbpoll: 1.05'
unset multiplot
"""


# ---------------------------------------------------------------------------
# Plots (gnuplot, PNG)


PLAN_STATIONS = 32
PLAN_TAGS = 10000


def plan_tags():
    """10,000 one-register tags over 32 stations, D0@1 D0@2 ... D312@16, and the same registers written as one tag
    per station and block (D0:313@1 ... D0:312@32)."""
    tags = ["D%d@%d" % (i // PLAN_STATIONS, i % PLAN_STATIONS + 1) for i in range(PLAN_TAGS)]
    per = [(PLAN_TAGS + PLAN_STATIONS - 1 - s) // PLAN_STATIONS for s in range(PLAN_STATIONS)]
    blocks = ["D0:%d@%d" % (per[s], s + 1) for s in range(PLAN_STATIONS)]
    return tags, blocks


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def host_plan(tools, quick):
    """Frames per poll cycle and the cycle's time with 10,000 one-register tags on 32 fbsim stations over TCP
    loopback: fbpoll with the tags merged by the host's read plan, with the same registers as blocks, and with
    --no-merge (one variable per tag, as the hosts handed them to the driver before); fbgate merged."""
    tags, blocks = plan_tags()
    stations = ",".join(str(s) for s in range(1, PLAN_STATIONS + 1))
    sim = Process([os.path.join(tools, "fbsim"), "--tcp", "0", "--station", stations], r"^tcp (\S+)$")
    out = {"tags": PLAN_TAGS, "stations": PLAN_STATIONS, "rows": []}
    try:
        for what, args, cycles in (("one-register tags, merged (the default)", tags, 5 if quick else 50),
                                   ("the same registers as one tag per station and block", blocks,
                                    5 if quick else 50),
                                   ("one-register tags, --no-merge (one variable per tag, as before)",
                                    tags + ["--no-merge"], 1 if quick else 5)):
            cmd = [os.path.join(tools, "fbpoll"), "--tcp", sim.where, "--cycles", str(cycles), "--interval", "0",
                   "--json", "--quiet"] + args
            stats = json.loads(run(cmd).strip().splitlines()[-1])["statistics"]
            out["rows"].append({"tool": "fbpoll", "what": what, "cycles": stats["cycles"],
                                "frames_per_cycle": stats["frames_per_cycle"],
                                "ms_per_cycle": stats["elapsed_ms"] / stats["cycles"]})
        # fbgate polling back to back; its figures from /metrics over a few seconds.
        gate = subprocess.Popen([os.path.join(tools, "fbgate"), "--driver", os.path.join(tools, "libfatekfb.so"),
                                 "--tcp", sim.where, "--http", "127.0.0.1:0", "--modbus", "127.0.0.1:0",
                                 "--interval", "0"] + tags, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        try:
            url = None
            deadline = time.time() + 20
            while url is None and time.time() < deadline:
                line = gate.stdout.readline()
                if line.startswith("http "):
                    url = line.split()[1].rstrip("/")
            if url is None:
                raise SystemExit("fbgate printed no address")

            def metrics():
                import urllib.request
                with urllib.request.urlopen(url + "/metrics", timeout=10) as r:
                    text = r.read().decode()
                get = lambda name: float(re.search(r"^%s (\S+)$" % name, text, re.M).group(1))  # noqa: E731
                return get("fbgate_poll_cycles_total"), get("fbgate_link_exchanges_total")
            time.sleep(0.5 if quick else 2.0)
            c0, e0 = metrics()
            t0, u0 = time.monotonic(), cpu_seconds(gate.pid)
            time.sleep(1.0 if quick else 5.0)
            c1, e1 = metrics()
            t1, u1 = time.monotonic(), cpu_seconds(gate.pid)
            if c1 <= c0:
                raise SystemExit("fbgate completed no poll cycle")
            out["rows"].append({"tool": "fbgate", "what": "one-register tags, merged", "cycles": c1 - c0,
                                "frames_per_cycle": (e1 - e0) / (c1 - c0), "ms_per_cycle": 1e3 * (t1 - t0) / (c1 - c0),
                                "exchanges_per_s": (e1 - e0) / (t1 - t0), "cpu": (u1 - u0) / (t1 - t0)})
        finally:
            gate.terminate()
            gate.wait(10)
    finally:
        sim.stop()
    return out


def host_plan_section(raw):
    """The host read plan's section of the document, as lines."""
    hp = raw["host_plan"]
    rows = hp["rows"]
    fb = {r["what"]: r for r in rows if r["tool"] == "fbpoll"}
    merged = fb["one-register tags, merged (the default)"]
    blocks = fb["the same registers as one tag per station and block"]
    before = fb["one-register tags, --no-merge (one variable per tag, as before)"]
    lines = ["## 8. Frames per poll cycle of tags on many stations", ""]
    lines += ["%s Measured %s at commit %s. %s one-register tags on %d fbsim stations (D0@1, D0@2 ... D312@16), "
              "fbpoll and fbgate polling back to back over TCP loopback. With tags on several stations the driver "
              "plans every variable on its own; the hosts merge each station's neighbouring tags first "
              "(host/core/read_plan, the rule in docs/FBPOLL.md, Read plan). `--no-merge` hands the driver one "
              "variable per tag, as both tools did before." % (
                  "Measured with the x86_64 tools of `build/x86_64`%s." % (
                      " on its own (`bench/run_bench.py --host-plan-only`), after the sections above" if hp.get(
                          "alone") else ""), hp.get("when", raw["info"].get("date", "")),
                  hp.get("commit", raw["info"].get("rev", "")), fmt(hp["tags"]), hp["stations"]), ""]
    t = []
    for r in rows:
        extra = ""
        if r["tool"] == "fbgate":
            extra = "%s exchanges/s, %.0f %% of a core" % (fmt(r["exchanges_per_s"]), 100 * r["cpu"])
        t.append([r["tool"], r["what"], fmt(r["frames_per_cycle"], 1), fmt(r["ms_per_cycle"], 2),
                  fmt(1e3 / r["ms_per_cycle"], 1), fmt(r["cycles"]), extra])
    lines += [table(["tool", "tags", "frames per cycle", "ms per cycle", "cycles per second", "cycles measured",
                     ""], t), ""]
    lines += ["Merged, the tags take %.2f times the frames of the same registers written as blocks (goal: at most "
              "1.1); a cycle takes %.1f times less time than one frame per tag (goal: at least 10)." % (
                  merged["frames_per_cycle"] / blocks["frames_per_cycle"],
                  before["ms_per_cycle"] / merged["ms_per_cycle"]), ""]
    return lines


def gnuplot(script, png, rows):
    if not shutil.which("gnuplot"):
        return False
    with tempfile.TemporaryDirectory() as tmp:
        dat = os.path.join(tmp, "d.dat")
        with open(dat, "w") as f:
            for row in rows:
                f.write(" ".join(str(v) for v in row) + "\n")
        sp = os.path.join(tmp, "plot.gp")
        with open(sp, "w") as f:
            f.write(script.replace("@DATA@", dat).replace("@PNG@", png))
        run(["gnuplot", sp])
    return True


def bars(png, title, ylabel, categories, series, values, log=False, goal=None):
    """A clustered bar chart: one cluster per category, one bar per series."""
    rows = [['"%s"' % c] + ["%g" % (v if v is not None else 0) for v in vals] for c, vals in zip(categories, values)]
    cols = ", ".join(("'@DATA@' using %d:xtic(1) title '%s'" if i == 0 else "'' using %d title '%s'") % (i + 2, s)
                     for i, s in enumerate(series))
    if goal:
        cols += ", %g with lines dt 3 lw 2 lc rgb '#c00000' title '%s'" % goal  # (value, title)
    script = """
set terminal pngcairo size 900,520 font ",10" noenhanced
set output '@PNG@'
set title '%s'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel '%s'
%s
set grid ytics
set key top left
set xtics rotate by -20
plot %s
""" % (title, ylabel, "set logscale y" if log else "set yrange [0:*]", cols)
    return gnuplot(script, png, rows)


PLANNER_PLOT = """
set terminal pngcairo size 900,520 font ",10" noenhanced
set output '@PNG@'
set title 'ReCreatReadVarList: time per call, shipped libraries'
set logscale xy
set xlabel 'variables'
set ylabel 'milliseconds'
set key top left
set grid
set xrange [700:140000]
plot '@DATA@' using 1:2 with linespoints lw 2 pt 7 title 'default station, x86_64', \\
     '@DATA@' using 1:3 with linespoints lw 2 pt 5 title 'per-station, x86_64', \\
     '@DATA@' using 1:4 with linespoints lw 2 pt 6 dt 2 title 'default station, i386', \\
     '@DATA@' using 1:5 with linespoints lw 2 pt 4 dt 2 title 'per-station, i386', \\
     8 with lines dt 3 lc rgb '#c00000' title 'goal: per-station 8 ms at 100000'
"""


# ---------------------------------------------------------------------------
# The document


def fmt(v, digits=0):
    if v is None:
        return "-"
    if digits == 0:
        return "{:,.0f}".format(v)
    return "{:,.{}f}".format(v, digits)


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    return "\n".join(out)


def ratio(a, b):
    return a / b if a and b else None


class Doc:
    def __init__(self, out_dir, plots):
        self.lines = []
        self.out_dir = out_dir
        self.plots = plots

    def add(self, *lines):
        self.lines.extend(lines)

    def para(self, text):
        self.lines.extend([text, ""])

    def image(self, name, alt, made):
        if made:
            self.para("![%s](%s)" % (alt, name))

    def png(self, name):
        return os.path.join(self.out_dir, name) if self.plots else None


def measured_on(arches, raw):
    return "Measured on " + " and ".join(describe(raw["arch"][a]["library"]) for a in arches if a in raw["arch"]) + "."


def write_doc(out_dir, raw, judge, plots=True):
    info = raw["info"]
    A = raw["arch"]
    arches = [a for a in ARCHES if a in A]
    d = Doc(out_dir, plots)
    R = lambda a, name: A[a]["results"].get(name)  # noqa: E731
    med = lambda a, name: (R(a, name) or {}).get("median")  # noqa: E731
    IC = lambda a, name: A[a]["icounts"].get(name)  # noqa: E731

    d.add("# Performance", "")
    d.para("Written by `make bench` (bench/run_bench.py) from the figures of one run; do not edit by hand. "
           "Every figure is measured on the library `make build` ships, loaded with `dlopen` as a host loads it: "
           "the 64-bit and the 32-bit build side by side (the 32-bit one is the HMI platform's). Timed figures "
           "are medians of repeated runs (CPU time, Google Benchmark); instruction counts are callgrind's, per "
           "operation, and do not depend on the load of the machine.")
    d.para("Machine: %s, %s cores, %s, Linux %s. Run %s at commit %s; load average (1, 5, 15 min) %s at the "
           "start, %s at the end." % (info["cpu"], info["cores"], info["compiler"], info["kernel"], info["date"],
                                      info["rev"], info["load_start"], info.get("load_end", "-")))
    d.add("| architecture | library measured | build type | flags |", "|---|---|---|---|")
    for a in arches:
        lib = A[a]["library"]
        d.add("| %s | `%s` (%s bytes, sha256 %s) | %s | `%s`%s |" % (
            a, lib["path"], "{:,}".format(lib["bytes"]), lib["sha256"], lib["build_type"], lib["flags"],
            ", LTO" if lib["lto"] else ""))
    d.add("")
    if raw.get("context", {}).get("library_build_type") == "debug":
        d.para("(Google Benchmark warns that Debian's libbenchmark is a debug build: that concerns the timing "
               "harness only, not the library measured.)")

    # 1. Exchange ------------------------------------------------------------
    d.add("## 1. Driver time per exchange", "")
    d.para(measured_on(arches, raw) + " `ComCommunication` followed by `DataCom` with a canned reply of the right "
           "bytes (hand-made frame, correct checksum), decoded into the register image: a host's exchange loop "
           "without the link. The write row includes queueing the value with `SetRegisterData` (comMode 2) in "
           "every iteration; `write1 exchange only` counts the two exchange calls alone. Wire time: request plus "
           "reply characters at 10 bits per character.")
    header = ["exchange", "bytes out + in"]
    for a in arches:
        header += ["%s ns" % a, "%s instructions" % a]
    header += ["wire us @9600", "wire us @115200", "wire us @921600"] + ["%s share @921600" % a for a in arches]
    rows, cats, vals = [], [], []
    for bench_name, ic_name in (("exchange/read32", "read32"), ("exchange/bits16", "bits16"),
                                ("exchange/write1", "write1")):
        r = R(arches[0], bench_name)
        if not r:
            continue
        chars = int(r["request_bytes"] + r["reply_bytes"])
        wire = [chars * 10.0 * 1e9 / b for b in BAUDS]  # ns
        row = [r["label"], "%d + %d" % (r["request_bytes"], r["reply_bytes"])]
        for a in arches:
            row += [fmt(med(a, bench_name)), fmt(IC(a, ic_name))]
        row += [fmt(wire[0] / 1e3), fmt(wire[1] / 1e3, 1), fmt(wire[2] / 1e3, 1)]
        row += ["%.4f %%" % (100.0 * (med(a, bench_name) or 0) / wire[2]) for a in arches]
        rows.append(row)
        cats.append(r["label"].split(" (")[0])
        vals.append([med(a, bench_name) for a in arches])
    row = ["write1 exchange only (no queueing)", ""]
    for a in arches:
        row += ["", fmt(IC(a, "write1-exchange"))]
    rows.append(row + [""] * (3 + len(arches)))
    d.add(table(header, rows), "")
    r64, r32 = med("x86_64", "exchange/read32") if "x86_64" in A else None, \
        med("i386", "exchange/read32") if "i386" in A else None
    if r64 and r32:
        d.para("A 32-register read takes %s ns of the driver on x86_64 and %s ns on i386 (%.2f times), "
               "%s and %s instructions." % (fmt(r64), fmt(r32), r32 / r64, fmt(IC("x86_64", "read32")),
                                            fmt(IC("i386", "read32"))))
    d.image("perf-exchange.png", "exchange", d.plots and bars(
        d.png("perf-exchange.png"), "Driver time per exchange, shipped libraries", "nanoseconds", cats,
        arches, vals))

    prof = {a: A[a].get("profile") for a in arches if A[a].get("profile")}
    if prof:
        d.add("### Where a 32-register read exchange spends its instructions", "")
        d.para("Callgrind's self cost per function over the exchanges of the row above (set-up not counted), "
               "functions of at least 1 % of the total; the library's own functions are named by their source "
               "file, Qt's and the C library's by their object.")
        for a, p in prof.items():
            d.add("%s, %s instructions per exchange:" % (a, fmt(p["per_exchange"])), "")
            prow = []
            for x in p["rows"]:
                if x["percent"] < 1.0:
                    continue
                where = ", ".join(x["sources"]) if x["object"].startswith("libfatekfb") or not x["object"] \
                    else x["object"]
                prow.append(["`%s`" % x["function"][:110], where, fmt(x["per_exchange"]), "%.1f %%" % x["percent"]])
            d.add(table(["function", "source or object", "instructions per exchange", "share"], prow), "")

    # 2. Planner -------------------------------------------------------------
    d.add("## 2. Planning the cyclic list", "")
    d.para(measured_on(arches, raw) + " `ReCreatReadVarList` over generated host lists (all twelve areas, random "
           "addresses, one variable in four a small array; per-station: 16 stations). The time includes emptying "
           "the previous list of the same size. Growth is the exponent between neighbouring sizes: 1 is linear, "
           "n log n is 1.13 from 1000 to 10000 and 1.10 from 10000 to 100000.")
    header = ["mode", "variables", "entries"]
    for a in arches:
        header += ["%s ms" % a, "%s time growth" % a, "%s instructions per variable" % a]
    rows = []
    for mode, title in (("default", "default station"), ("station", "per-station")):
        prev = {}
        for n in (1000, 10000, 100000):
            r = R(arches[0], "plan/%s/%d" % (mode, n))
            if not r:
                continue
            row = [title, fmt(n), fmt(r.get("entries"))]
            for a in arches:
                t = med(a, "plan/%s/%d" % (mode, n))
                ins = IC(a, "plan-%s-%d" % (mode, n))
                g = "%.2f" % (math.log(t / prev[a][1]) / math.log(n / prev[a][0])) if a in prev and t else ""
                row += [fmt(t / 1e6 if t else None, 2), g, fmt(ins / n if ins else None)]
                prev[a] = (n, t)
            rows.append(row)
    d.add(table(header, rows), "")
    alloc = {a: A[a]["counts"].get("plan_allocations") for a in arches}
    if all(alloc.values()):
        d.para("Allocations while planning 100,000 per-station variables (operator new and malloc calls per "
               "variable): " + ", ".join("%s %.2f" % (a, alloc[a]["per_variable"]) for a in arches) + ".")
    prow = []
    for n in (1000, 10000, 100000):
        vals_ = []
        for a in ("x86_64", "i386"):
            for mode in ("default", "station"):
                t = med(a, "plan/%s/%d" % (mode, n)) if a in A else None
                vals_.append(t / 1e6 if t else "NaN")
        prow.append([n] + vals_)
    d.image("perf-planner.png", "planner", d.plots and gnuplot(PLANNER_PLOT, d.png("perf-planner.png"), prow))

    # 3. Values ---------------------------------------------------------------
    d.add("## 3. Reading and writing values", "")
    flush = R(arches[0], "values/get64/cold/100000") or {}
    d.para(measured_on(arches, raw) + " `GetRegisterData` and `SetRegisterData` (comMode 0: the image only) of 64 "
           "registers. Per-station mode, the extension table filled first by host reads of distinct registers "
           "and stations (D and R of station 1, 2, ...). Rows: the same window D100..D163 of station 1 every time "
           "(its lookups stay in the cache), then random 64-register windows over the whole 100,000-record table "
           "(five stations, D and R, 4096 windows drawn once), hot (calls back to back) and cold (each call timed "
           "alone after touching %s MB, twice the last-level cache, so that the table, the library's code and "
           "its data come from memory; the median call, less the cost of reading the clock). The default-station "
           "store for reference." % fmt(flush.get("flush_bytes", 0) / 1e6))
    header = ["store", "window", "records"]
    for a in arches:
        header += ["%s Get ns" % a, "%s Set ns" % a]
    for a in arches:
        header += ["%s Get instructions" % a, "%s Set instructions" % a]
    rows, cats, vals = [], [], []
    rows_wanted = [("default-station arrays", "D100..D163", "local/0", "local"),
            ("extension table", "D100..D163 of station 1", "station/1000", "station-1000"),
            ("extension table", "D100..D163 of station 1", "station/100000", "station-100000"),
            ("extension table", "random, hot", "random/100000", "random"),
            ("extension table", "random, cold cache", "cold/100000", None),
            ("extension table", "D0..D63 of a random one of 250 more stations", "stations/250", "stations")]
    for store, window, rec, ic in rows_wanted:
        g0 = R(arches[0], "values/get64/" + rec)
        if not g0:
            continue
        records = int(g0.get("records", 0))
        row = [store, window, fmt(records) if records else "-"]
        if "stations" in g0:
            row[2] += " (%s stations)" % fmt(g0["stations"])
        v = []
        for a in arches:
            g, s = med(a, "values/get64/" + rec), med(a, "values/set64/" + rec)
            row += [fmt(g), fmt(s)]
            v += [g, s]
        for a in arches:
            row += [fmt(IC(a, "get64-" + ic)) if ic else "-", fmt(IC(a, "set64-" + ic)) if ic else "-"]
        rows.append(row)
        cats.append("%s%s" % ("default-station arrays" if not records else window.replace(" of station 1", "").replace("D0..D63 of a random one of 250 more "
                                                                          "stations", "many stations"),
                              ", %s rec." % fmt(records) if records else ""))
        vals.append(v)
    d.add(table(header, rows), "")
    g64, g32 = med("x86_64", "values/get64/random/100000") if "x86_64" in A else None, \
        med("i386", "values/get64/random/100000") if "i386" in A else None
    c64 = med("x86_64", "values/get64/cold/100000") if "x86_64" in A else None
    if g64:
        text = "A random 64-register window of the 100,000-record table takes %s ns to read on x86_64" % fmt(g64)
        if g32:
            text += " and %s ns on i386 (%.2f times)" % (fmt(g32), g32 / g64)
        if c64:
            text += "; with cold caches %s ns on x86_64 (%.0f times the hot figure)" % (fmt(c64), c64 / g64)
        d.para(text + ".")
    ns = {a: R(a, "values/newstations") for a in arches}
    if all(ns.values()):
        d.para("Records of (station, area) keys never seen before, made by image-only writes of one register of "
               "each, %s keys a block, four blocks one after the other: " % fmt(ns[arches[0]]["stations_per_block"]) + "; ".join(
                   "%s first block %s ms, last block %s ms" % (a, fmt(ns[a]["first_block_ms"], 1),
                                                                fmt(ns[a]["last_block_ms"], 1)) for a in arches) +
               ". A lookup that stays flat as keys are added makes the last block cost what the first did.")
    series = []
    for a in arches:
        series += ["Get %s" % a, "Set %s" % a]
    d.image("perf-values.png", "values", d.plots and bars(
        d.png("perf-values.png"), "GetRegisterData / SetRegisterData of 64 registers, shipped libraries",
        "nanoseconds per call", cats, series, vals, log=True, goal=(250, "goal: Get of a random window 250 ns")))

    # 4. End to end -----------------------------------------------------------
    d.add("## 4. End to end: fbpoll against fbsim", "")
    tp = raw.get("two_process")
    bd = raw.get("breakdown")
    lib64 = describe(A["x86_64"]["library"]) if "x86_64" in A else "-"
    if tp:
        d.para("Two processes, as users run them: `fbsim --tcp 0` or `fbsim --pty`, and `fbpoll --tcp HOST:PORT` "
               "or `fbpoll --port /dev/pts/N` polling `D100:32` back to back (`--cycles N --interval 0`, with "
               "plain lines or `--json`, its output into a file; the rate is its good exchanges over the polling "
               "time of its own statistics). fbpoll and fbsim "
               "are the binaries of build/x86_64, fbpoll loading %s; the tools are built for x86_64 only, so "
               "these rows have no i386 column. Beside each, a bare ping-pong of the same byte counts between two "
               "processes over the same kind of link (bench/pingpong.cpp: blocking reads and writes, TCP_NODELAY, "
               "the pty in raw mode). Medians of %d runs of %.1f s, the two taking turns." % (
                   lib64, len(tp[0]["driver_all"]), 0.2 if raw.get("quick") else 2.0))
        rows = []
        e2e_cats, e2e_vals = [], []
        for r in tp:
            share = 100.0 * r["driver"] / r["bare"] if r["bare"] else 0
            rows.append([r["name"], r.get("placement", "-"), r["output_title"],
                         "%d + %d" % (r["request_bytes"], r["reply_bytes"]),
                         fmt(r["driver"]), fmt(r["bare"]), "%.0f %%" % share,
                         "%s to %s" % (fmt(min(r["driver_all"])), fmt(max(r["driver_all"]))),
                         "%s to %s" % (fmt(min(r["bare_all"])), fmt(max(r["bare_all"])))])
            e2e_cats.append("%s, %s%s" % (r["name"], OUTPUT_SHORT.get(r["output"], r["output"]),
                                          ", pinned" if r.get("pinned") else ""))
            e2e_vals.append([r["driver"], r["bare"]])
        d.add(table(["link", "processes", "fbpoll's output", "bytes out + in", "fbpoll + fbsim exchanges/s",
                     "bare ping-pong exchanges/s", "share", "fbpoll + fbsim range", "bare range"], rows), "")
        text = []
        for r in tp:
            if r["output"] == "plain":
                def share_of(output):
                    o_ = [x for x in tp if x["link"] == r["link"] and x.get("placement") == r.get("placement")
                          and x["output"] == output]
                    return " and %.0f %% with `--%s`" % (100.0 * o_[0]["driver"] / o_[0]["bare"], output) if o_ \
                        else ""
                text.append("over %s, %s, %.0f %% with plain lines%s%s" % (
                    "TCP loopback" if r["link"] == "tcp" else "a pty pair", r.get("placement", ""),
                    100.0 * r["driver"] / r["bare"], share_of("json"), share_of("quiet")))
        d.para("fbpoll and fbsim as two processes reach, of the bare two-process ping-pong: " + "; ".join(text) +
               ". fbpoll prints every cycle with plain lines and `--json` (into a file with `--interval 0`, "
               "written in batches at least every 50 ms), and only the statistics at the end with `--quiet`; the goal is judged on plain lines, what a user polling "
               "into a file sees, and `--quiet` shows what is left without printing. "
               "Processes left to the scheduler sometimes share a CPU, which makes a blocking ping-pong much "
               "faster than across two CPUs (see the ranges); pinned to two CPUs, both pairs run the same way.")
        fi = raw.get("fbpoll_instructions")
        if fi:
            d.para("fbpoll's instructions per cycle (one exchange) over TCP against fbsim, counted by callgrind "
                   "as the difference of two runs of different length (start-up and end not counted), and the "
                   "part spent inside the driver's exports:")
            rows = []
            for x in fi:
                p_ = x["per_cycle"]
                drv = p_["ComCommunication"] + p_["DataCom"] + p_["GetRegisterData"]
                rows.append([x["output_title"], fmt(p_["total"]), fmt(p_["ComCommunication"]), fmt(p_["DataCom"]),
                             fmt(p_["GetRegisterData"]), "%.1f %%" % (100.0 * drv / p_["total"] if p_["total"] else 0)])
            d.add(table(["fbpoll's output", "instructions per cycle", "ComCommunication", "DataCom",
                         "GetRegisterData", "driver's share"], rows), "")
    else:
        e2e_cats, e2e_vals = [], []
        d.para("The two-process rows were not measured: fbpoll and fbsim were not built.")
    if bd:
        d.add("### Breakdown in one process", "")
        d.para("The same exchange with fewer parts, in one process, the driver loaded from %s. %s" % (
            lib64, bd.get("note", "")))
        rows = []
        for r in bd["runs"]:
            share = 100.0 * r["driver"] / r["bare"] if r["bare"] else 0
            rows.append([r["name"], "%d + %d" % (r["request_bytes"], r["reply_bytes"]), fmt(r["driver"]),
                         fmt(r["bare"]), "%.0f %%" % share])
            e2e_cats.append("one process, " + r["name"].replace("TCP loopback, the driver in a ", ""))
            e2e_vals.append([r["driver"], r["bare"]])
        d.add(table(["transport", "bytes out + in", "exchanges/s", "bare ping-pong exchanges/s", "share"], rows), "")
    if e2e_cats:
        d.image("perf-e2e.png", "end to end", d.plots and bars(
            d.png("perf-e2e.png"), "Exchanges per second beside a bare ping-pong of the same bytes",
            "exchanges per second", e2e_cats, ["measured", "bare ping-pong"], e2e_vals, log=True))

    # 5. Frames per cycle -------------------------------------------------------
    d.add("## 5. Frames per poll cycle of an HMI screen", "")
    if len(arches) > 1:
        same = all(A[a]["counts"]["cycles"] == A[arches[0]]["counts"]["cycles"] for a in arches)
        same_plan = ("The %s library plans the same frames and characters." % " and ".join(arches[1:]) if same else
                     "**The %s library plans other frames than the %s one: see the raw figures.**" % (
                         " and ".join(arches[1:]), arches[0]))
    else:
        same_plan = ""
    d.para(measured_on(arches[:1], raw) + " A screen of 200 tags: 60 D (30 two-word values in a row, 30 set points "
           "three apart), 20 R five apart, 10 RT, 10 RC, 4 DRC, 32 M in two groups, 24 X, 24 Y, 8 T, 8 C. One "
           "cycle run against correct replies; characters are request plus reply, with the cycle's wire time. "
           "%s" % same_plan)
    counts = A[arches[0]]["counts"]
    rows, cats, vals = [], [], []
    base = None
    for c in counts["cycles"]:
        if c["name"] == "one frame per tag":
            base = c
        rows.append([c["name"], c["m"], c["frames"], fmt(c["chars"]), fmt(c["chars"] * 10.0 * 1e3 / 9600, 0),
                     fmt(c["chars"] * 10.0 * 1e3 / 115200, 1), fmt(c["chars"] * 10.0 * 1e3 / 921600, 2)])
        cats.append("%s, %d" % (c["name"].replace(" (no merging)", ""), c["m"]))
        vals.append([c["frames"]])
    d.add(table(["plan", "maxUnitsPerFrame", "frames per cycle", "characters", "ms @9600", "ms @115200",
                 "ms @921600"], rows), "")
    planned32 = [c for c in counts["cycles"] if c["name"].startswith("planned") and c["m"] == 32]
    if base and planned32:
        p = planned32[0]
        d.para("With 32 units per frame the screen takes %d frames instead of %d (%.1f times fewer) and %.1f "
               "times fewer characters on the wire." % (p["frames"], base["frames"], base["frames"] / p["frames"],
                                                        base["chars"] / p["chars"]))
    d.image("perf-frames.png", "frames per cycle", d.plots and bars(
        d.png("perf-frames.png"), "Frames per poll cycle of a 200-tag screen", "frames per cycle", cats,
        ["frames"], vals))

    # 6. Memory -----------------------------------------------------------------
    d.add("## 6. Memory", "")
    d.para(measured_on(arches, raw) + " Heap bytes are the growth of malloc's in-use total (mallinfo2) per entry "
           "or record, which includes Qt's allocations and malloc's own overhead; the operator-new figure counts "
           "C++ allocations only. Record sizes come from the driver's headers compiled for each architecture.")
    header = ["what"] + ["%s bytes" % a for a in arches] + ["notes"]
    C = {a: A[a]["counts"] for a in arches}
    mem = [("driver object (`sizeof(Fatek_FB_Series)`)", lambda c: c["sizeof"]["Fatek_FB_Series"], 0,
            lambda c: "register image %s" % fmt(c["sizeof"]["RegisterImage"])),
           ("list entry, planned by `ReCreatReadVarList`", lambda c: c["list_entry_planned"]["malloc_bytes"], 1,
            lambda c: "operator new %s; `sizeof(VarInfo)` %d" % (fmt(c["list_entry_planned"]["new_bytes"], 1),
                                                                  c["sizeof"]["VarInfo"])),
           ("list entry, `AddListReadVar`", lambda c: c["list_entry_added"]["malloc_bytes"], 1,
            lambda c: "operator new %s" % fmt(c["list_entry_added"]["new_bytes"], 1))]
    for i, x in enumerate(counts["ext_record"]):
        mem.append(("extension record, table of %s" % fmt(x["records"]),
                    (lambda i: lambda c: c["ext_record"][i]["malloc_bytes"])(i), 1,
                    (lambda i: lambda c: "operator new %s; `sizeof(ExtRegister)` %d" % (
                        fmt(c["ext_record"][i]["new_bytes"], 1), c["sizeof"]["ExtRegister"]))(i)))
    mem.append(("send queue frame (`sizeof(SendFrame)`)", lambda c: c["sizeof"]["SendFrame"], 0,
                lambda c: "one frame in flight, its record reused"))
    rows, cats, vals = [], [], []
    for title, get, digits, note in mem:
        rows.append([title] + [fmt(get(C[a]), digits) for a in arches] + ["; ".join(
            "%s: %s" % (a, note(C[a])) for a in arches)])
        if "driver object" not in title:
            cats.append(title.split(" (")[0].replace("`", ""))
            vals.append([get(C[a]) for a in arches])
    d.add(table(header, rows), "")
    d.image("perf-memory.png", "memory", d.plots and bars(
        d.png("perf-memory.png"), "Bytes per list entry, record and frame", "bytes", cats, arches, vals))

    # 7. The cycle against the wire ----------------------------------------------
    wire = raw.get("wire")
    if wire:
        d.add("## 7. The cycle against the wire", "")
        d.para("fbpoll (and, for the silent station, fbgate) polling back to back through a pty on which `fbsim "
               "--baud` paces every character of a 7E1 line (10 bits a character) and answers each request 2 ms "
               "(its default turnaround, a typical scan) after the request's last character, every station of "
               "`--station` sharing the one line. The wire time of a cycle is computed from the frames the driver "
               "planned for it, as fbpoll's `-1 -v` shows them: every request and reply character at 10 bits, "
               "plus one turnaround a frame. The measured cycle is fbpoll's polling time over its cycles "
               "(`--cycles N --interval 0`, about 5 s of polling a row). fbpoll and fbsim are build/x86_64's.")
        d.para("The screen is the 200-tag screen of section 5 (default station, 32 units a frame). The 32 "
               "stations have 8 tags each, D100..D105 and M0..M1; until the hosts merge a station's neighbouring "
               "tags into one driver variable themselves, each station's tags are given to fbpoll as one tag per "
               "block (`D100:6@S M0:2@S`), which is what that merging yields: two frames a station, the registers "
               "and the points (the driver reads registers with 46 and points with 44; a mixed read, 48, would "
               "need one).")
        rows, plot = [], {}
        for r in wire["fbpoll"]:
            rows.append([r["name"], fmt(r["baud"]), r["frames"], fmt(r["chars"]),
                         fmt(r["frames"] * WIRE_TURNAROUND_MS, 0), fmt(r["wire_ms"], 1), fmt(r["measured_ms"], 1),
                         "%.3f" % (r["measured_ms"] / r["wire_ms"]),
                         fmt((r["measured_ms"] - r["wire_ms"]) * 1e3 / r["frames"], 0), r["cycles"]])
            plot.setdefault(r["baud"], {})[r["name"]] = r
        d.add(table(["cycle", "baud", "frames", "characters", "turnarounds ms", "wire time ms", "measured ms",
                     "measured / wire", "host's gap per frame us", "cycles measured"], rows), "")
        silent = wire.get("silent") or []
        if silent:
            d.para("32 stations of which station %d does not answer (it is not on fbsim's line), read by fbgate "
                   "(`--interval 0`, its cycle from the `fbgate_poll_cycles_total` counter of `/metrics`, read "
                   "every 10 ms, from the end of one cycle to the end of the first one three probe periods later, "
                   "after the station went down and its probe backed off to every %d s). "
                   "The healthy stations' wire time is that of their 62 frames; the time lost per probe period is "
                   "the window less the cycles' wire time, per %d s; the probe's timeout is fbgate's for a "
                   "one-register read (250 ms + twice the line time of its 16 + 13 characters). fbgate's "
                   "per-station health at the end of the window is given beside it."
                   % (WIRE_SILENT, PROBE_PERIOD_MS // 1000, PROBE_PERIOD_MS // 1000))
            srows = []
            for r in silent:
                srows.append([fmt(r["baud"]), fmt(r["wire_ms"], 1), fmt(r["measured_ms"], 1),
                              "%.3f" % (r["measured_ms"] / r["wire_ms"]), fmt(r["lost_per_period_ms"], 0),
                              fmt(r["probe_timeout_ms"]), "%d of %d up, %d retries or abandonments" % (
                                  r["healthy_up"], r["healthy"], r["healthy_failures"]),
                              "%s (%s)" % (r["silent_state"], r["silent_why"])])
                plot.setdefault(r["baud"], {})["silent"] = r
            d.add(table(["baud", "healthy wire time ms", "measured cycle ms", "measured / wire",
                         "lost per probe period ms", "probe timeout ms", "healthy stations (fbgate)",
                         "station %d (fbgate)" % WIRE_SILENT], srows), "")
        prow = []
        for baud in sorted(plot):
            p = plot[baud]
            get = lambda n, k: p[n][k] if n in p else "NaN"  # noqa: E731
            prow.append([baud, get("200-tag screen", "wire_ms"), get("200-tag screen", "measured_ms"),
                         get("32 stations of 8 tags", "wire_ms"), get("32 stations of 8 tags", "measured_ms"),
                         get("silent", "wire_ms"), get("silent", "measured_ms")])
        d.image("perf-wire.png", "cycle against baud", d.plots and gnuplot(WIRE_PLOT, d.png("perf-wire.png"), prow))
        fb = wire["fbpoll"]
        worst = max(fb, key=lambda r: r["measured_ms"] / r["wire_ms"])
        fast = [r for r in fb if r["baud"] == max(WIRE_BAUDS)]
        share = ["%s %.0f %%" % (r["name"], 100.0 * r["frames"] * WIRE_TURNAROUND_MS / r["wire_ms"]) for r in fast]
        d.para("Where the time goes. The host's gaps (everything between the last character of a reply and the "
               "first of the next request: fbpoll's wake-up on the reply, `DataCom`, `ComCommunication`, the "
               "write, and fbsim's own wake-up on the pty) come to the figure per frame above, the same at every "
               "speed, so they weigh most at the highest speed: the worst row is %s at %s baud, %.3f times its "
               "wire time. At %s baud the turnarounds alone are %s of the wire time: there the number of frames "
               "costs more than their characters. What would close it: fewer frames, i.e. longer blocks "
               "(`--max-units 64` takes the screen from 17 to 14 frames, section 5) and, for stations of a few "
               "registers and points, one mixed read (48) a station instead of one read per area; the gap per "
               "frame, about the same at every speed, matters only from about 115,200 baud on; it holds fbsim's "
               "own wake-ups as well as the host's, and was not measured apart." % (
                   worst["name"], fmt(worst["baud"]), worst["measured_ms"] / worst["wire_ms"], fmt(max(WIRE_BAUDS)),
                   " and ".join(share)))
    if raw.get("host_plan"):
        d.add(*host_plan_section(raw))

    # Goals ---------------------------------------------------------------------
    goals = []
    if judge:
        goals = judge_goals(raw)
        d.add("## Goals", "")
        d.para("Judged by `make bench` on the figures above, this run only. Timed figures depend on the machine's "
               "load, given beside each; instruction counts and allocation counts do not.")
        d.add(table(["goal", "measured", "load (1 min) while measured", "verdict"],
                    [[g, m, l, "met" if ok else "**not met**"] for g, m, l, ok in goals]), "")
        met = sum(1 for _, _, _, ok in goals if ok)
        d.para("%d of %d goals met in this run. The two-process goal is judged with fbpoll printing plain lines, "
               "its default into a file; the `--json` rows above show what its JSON output costs besides." % (
                   met, len(goals)))
    else:
        d.add("## Goals", "")
        d.para("Not judged in this run: goals are judged by `make bench` only; this document was written by the "
               "short smoke run of `make test`, whose figures are too short to judge.")

    hp = os.path.join(HERE, "history.md")
    if os.path.exists(hp):
        with open(hp) as f:
            d.para(f.read().strip())

    with open(os.path.join(out_dir, "PERFORMANCE.md"), "w") as f:
        f.write("\n".join(d.lines).rstrip() + "\n")
    return goals


def judge_goals(raw):
    A = raw["arch"]
    goals = []

    def med(a, name):
        return (A.get(a, {}).get("results", {}).get(name) or {}).get("median")

    def ld(a, phase):
        return "%.1f" % A[a]["load"].get(phase, 0) if a in A else "-"

    for a, limit in (("x86_64", 200), ("i386", 300)):
        t = med(a, "exchange/read32")
        if t:
            goals.append(("32-register read exchange at most %.1f us on %s" % (limit / 1e3, a),
                          "%s ns, %s instructions" % (fmt(t), fmt(A[a]["icounts"].get("read32"))), ld(a, "timed"),
                          t <= limit))
    for r in raw.get("two_process") or []:
        if r["link"] != "tcp" or r["output"] != "plain":
            continue
        share = 100.0 * r["driver"] / r["bare"]
        goals.append(("fbpoll + fbsim as two processes over TCP loopback (%s, fbpoll's output %s) at least 90 %% of "
                      "a bare two-process ping-pong" % (r.get("placement", ""),
                                                        "`--json`" if r["output"] == "json" else "plain lines"),
                      "%s of %s exchanges/s (%.0f %%)" % (fmt(r["driver"]), fmt(r["bare"]), share),
                      "%.1f" % raw.get("load_two_process", 0), share >= 90))
    for a in ("x86_64", "i386"):
        g = med(a, "values/get64/random/100000")
        if g:
            goals.append(("per-station Get of 64 registers, random windows of 100,000 records, at most 250 ns (%s)"
                          % a, "%s ns hot, %s ns cold" % (fmt(g), fmt(med(a, "values/get64/cold/100000"))),
                          ld(a, "timed"), g <= 250))
    for a in ("x86_64", "i386"):
        t = med(a, "plan/station/100000")
        al = A.get(a, {}).get("counts", {}).get("plan_allocations")
        if t and al:
            goals.append(("per-station planning of 100,000 variables at most 8 ms, no allocation per record (%s)"
                          % a, "%s ms, %.2f allocations per variable" % (fmt(t / 1e6, 1), al["per_variable"]),
                          ld(a, "timed"), t <= 8e6 and al["per_variable"] < 0.01))
    for name, what in (("values/get64/random/100000", "random windows of 100,000 records"),
                       ("values/get64/stations/250", "a random one of 255 stations")):
        g64, g32 = med("x86_64", name), med("i386", name)
        if g64 and g32:
            goals.append(("i386 Get (%s) within 1.5 times its x86_64 cost" % what,
                          "%s against %s ns (%.2f times)" % (fmt(g32), fmt(g64), g32 / g64),
                          "%s, %s" % (ld("x86_64", "timed"), ld("i386", "timed")), g32 <= 1.5 * g64))
    wire = raw.get("wire") or {}
    lw = "%.1f" % wire.get("load", 0)
    for r in wire.get("fbpoll") or []:
        ratio_ = r["measured_ms"] / r["wire_ms"]
        goals.append(("%s at %s baud: measured cycle at most 1.05 x its wire time" % (r["name"], fmt(r["baud"])),
                      "%s against %s ms (%.3f)" % (fmt(r["measured_ms"], 1), fmt(r["wire_ms"], 1), ratio_), lw,
                      ratio_ <= 1.05))
    for r in wire.get("silent") or []:
        periods = r["elapsed_ms"] / PROBE_PERIOD_MS
        allowed = 1.05 * r["cycles"] * r["wire_ms"] + periods * r["probe_timeout_ms"]
        goals.append(("32 stations, one silent, at %s baud: healthy cycles at most 1.05 x their wire time plus one "
                      "probe timeout per probe period, fbgate's health right" % fmt(r["baud"]),
                      "%s ms lost per %d s (probe timeout %s ms), cycle %.3f x wire; %d of %d up, station %d %s" % (
                          fmt(r["lost_per_period_ms"]), PROBE_PERIOD_MS // 1000, fmt(r["probe_timeout_ms"]),
                          r["measured_ms"] / r["wire_ms"], r["healthy_up"], r["healthy"], WIRE_SILENT,
                          r["silent_state"]), lw,
                      r["elapsed_ms"] <= allowed and r["healthy_up"] == r["healthy"] and r["healthy_failures"] == 0
                      and r["silent_state"] == "down"))
    return goals


def check_complete(raw):
    """The smoke's check: every benchmark ran and gave its figures."""
    missing = []
    for a, x in raw["arch"].items():
        names = ["exchange/read32", "exchange/bits16", "exchange/write1", "values/get64/local/0",
                 "values/set64/local/0", "values/get64/random/100000", "values/set64/random/100000",
                 "values/get64/cold/100000", "values/set64/cold/100000"]
        names += ["plan/%s/%d" % (m, n) for m in ("default", "station") for n in (1000, 10000, 100000)]
        names += ["values/%s64/station/%d" % (k, n) for k in ("get", "set") for n in (1000, 100000)]
        names += ["values/get64/stations/250", "values/set64/stations/250", "values/newstations"]
        for n in names:
            v = x["results"].get(n, {}).get("median")
            if not v or v <= 0:
                missing.append("%s %s" % (a, n))
        if shutil.which("valgrind") and not x["icounts"].get("read32"):
            missing.append("%s instruction count read32" % a)
        if not x["counts"].get("cycles"):
            missing.append("%s counted figures" % a)
    tp = raw.get("two_process")
    if tp is not None and not all(r["driver"] > 0 and r["bare"] > 0 for r in tp):
        missing.append("two-process rows")
    fi = raw.get("fbpoll_instructions")
    if fi is not None and not all(x["per_cycle"]["total"] > 0 and x["per_cycle"]["DataCom"] > 0 for x in fi):
        missing.append("fbpoll's instructions per cycle")
    wire = raw.get("wire")
    if wire is not None:
        if not all(r["measured_ms"] > 0 and r["wire_ms"] > 0 for r in wire.get("fbpoll", [])):
            missing.append("the cycle against the wire")
        if not all(r["cycles"] > 0 for r in wire.get("silent", [])):
            missing.append("the silent station's cycles")
    if missing:
        raise SystemExit("bench: figures missing: " + ", ".join(missing))


def print_figures(raw):
    for a, x in raw["arch"].items():
        for name in sorted(x["results"]):
            r = x["results"][name]
            print("bench: %-7s %-34s %12s ns" % (a, name, fmt(r.get("median"))))
        for name in sorted(x["icounts"]):
            print("bench: %-7s %-34s %12s instructions" % (a, name, fmt(x["icounts"][name])))
    for r in (raw.get("two_process") or []) + ((raw.get("breakdown") or {}).get("runs") or []):
        name = r["name"] + (", " + r["output"] if "output" in r else "") + (", pinned" if r.get("pinned") else "")
        print("bench: x86_64  %-34s %12s exchanges/s, bare %s" % (name[:34], fmt(r["driver"]), fmt(r["bare"])))
    for x in raw.get("fbpoll_instructions") or []:
        print("bench: x86_64  fbpoll per cycle, %-17s %12s instructions" % (x["output"], fmt(x["per_cycle"]["total"])))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--arch", action="append", metavar="ARCH=BENCH_TREE:SHIPPED_TREE",
                    help="an architecture to measure (default: x86_64 and i386 from build/bench-ARCH and "
                         "build/ARCH)")
    ap.add_argument("--tools", default=os.path.join(ROOT, "build", "x86_64"),
                    help="where fbpoll and fbsim are (the two-process rows)")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs"), help="where PERFORMANCE.md and the plots go")
    ap.add_argument("--quick", action="store_true", help="a few seconds: smoke of every step, no verdicts")
    ap.add_argument("--repetitions", type=int, default=7)
    ap.add_argument("--raw", help="also keep the measurements as JSON in this file")
    ap.add_argument("--from-raw", help="write the document from measurements kept with --raw, running nothing")
    ap.add_argument("--host-plan-only", action="store_true",
                    help="measure the host read plan alone and put its section into the existing PERFORMANCE.md, "
                         "leaving the other sections as the last full run wrote them")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)

    if a.host_plan_only:
        info = machine()
        print("bench: the host read plan: fbpoll and fbgate against fbsim", flush=True)
        hp = host_plan(a.tools, a.quick)
        hp.update({"when": info["date"], "commit": info["rev"], "alone": True})
        section = "\n".join(host_plan_section({"host_plan": hp, "info": info})).rstrip() + "\n\n"
        path = os.path.join(a.out, "PERFORMANCE.md")
        text = open(path).read() if os.path.exists(path) else ""
        m = re.search(r"^## \d+\. Frames per poll cycle of tags on many stations\n.*?(?=^## )", text, re.M | re.S)
        if m:
            text = text[:m.start()] + section + text[m.end():]
        elif "\n## Goals\n" in text:
            i = text.index("\n## Goals\n") + 1
            text = text[:i] + section + text[i:]
        else:
            text += "\n" + section
        with open(path, "w") as f:
            f.write(text)
        for r in hp["rows"]:
            print("bench: %s, %s: %.1f frames a cycle, %.2f ms a cycle" % (r["tool"], r["what"],
                                                                          r["frames_per_cycle"], r["ms_per_cycle"]))
        print("bench: wrote %s" % path)
        return

    targets = []
    for arch_arg in a.arch or ["%s=%s:%s" % (x, os.path.join(ROOT, "build", "bench-" + x), os.path.join(ROOT, "build", x))
                           for x in ARCHES]:
        name, trees = arch_arg.split("=", 1)
        bench, shipped = trees.split(":", 1)
        targets.append((name, os.path.abspath(bench), os.path.abspath(shipped)))

    if a.from_raw:
        with open(a.from_raw) as f:
            raw = json.load(f)
    else:
        raw = {"info": machine(), "arch": {}, "quick": a.quick}
        for name, bench, shipped in targets:
            lib = os.path.join(shipped, "libfatekfb.so")
            x = {"library": library_info(shipped), "load": {}}
            print("bench: %s: %s" % (name, describe(x["library"])), flush=True)
            print("bench: %s: timed benchmarks" % name, flush=True)
            x["load"]["timed"] = load()
            x["results"], raw["context"] = timed(bench, lib, a.quick, a.repetitions)
            x["load"]["timed"] = max(x["load"]["timed"], load())
            print("bench: %s: instruction counts and the exchange's profile" % name, flush=True)
            x["icounts"] = icounts(bench, lib, a.quick)
            x["profile"] = profile(bench, lib, a.quick)
            print("bench: %s: counted figures" % name, flush=True)
            x["counts"] = counted(bench, lib)
            if name == "x86_64":
                print("bench: %s: end to end in one process" % name, flush=True)
                raw["breakdown"] = breakdown(bench, lib, a.quick)
                pingpong = os.path.join(bench, "bench", "fatekfb_pingpong")
                if os.path.exists(os.path.join(a.tools, "fbpoll")) and os.path.exists(os.path.join(a.tools, "fbsim")):
                    print("bench: %s: fbpoll and fbsim as two processes" % name, flush=True)
                    r0 = x["results"]["exchange/read32"]
                    l0 = load()
                    raw["two_process"] = two_process(a.tools, pingpong, int(r0["request_bytes"]),
                                                     int(r0["reply_bytes"]), a.quick)
                    raw["load_two_process"] = max(l0, load())
                    print("bench: %s: fbpoll's instructions per cycle" % name, flush=True)
                    raw["fbpoll_instructions"] = fbpoll_instructions(a.tools, a.quick)
                    print("bench: %s: the cycle against the wire (fbsim --baud)" % name, flush=True)
                    lw = load()
                    raw["wire"] = {"fbpoll": wire_fbpoll(a.tools, a.quick)}
                    if os.path.exists(os.path.join(a.tools, "fbgate")):
                        raw["wire"]["silent"] = wire_silent(a.tools, a.quick)
                    raw["wire"]["load"] = max(lw, load())
                    print("bench: %s: the host read plan, tags on many stations" % name, flush=True)
                    raw["host_plan"] = host_plan(a.tools, a.quick)
            raw["arch"][name] = x
        raw["info"]["load_end"] = "%.2f %.2f %.2f" % os.getloadavg()
        if a.raw:
            with open(a.raw, "w") as f:
                json.dump(raw, f, indent=1)
    check_complete(raw)
    print_figures(raw)
    goals = write_doc(a.out, raw, judge=not raw.get("quick"))
    for g, m, l, ok in goals:
        print("bench: %-8s %s: %s (load %s)" % ("met" if ok else "NOT MET", g, m, l))
    print("bench: wrote %s" % os.path.join(a.out, "PERFORMANCE.md"))


if __name__ == "__main__":
    main()
