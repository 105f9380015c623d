#!/usr/bin/env python3
"""Runs the benchmarks and writes docs/PERFORMANCE.md with its plots.

    bench/run_bench.py --build build/bench            # the full run (make bench)
    bench/run_bench.py --build build/bench --quick --out /tmp/x   # smoke

Timed figures are medians over repetitions; where callgrind is installed,
instruction counts are given beside them, as they do not depend on what
else the machine is doing. Nothing here is a pass/fail test: goals are
reported as met or missed, and the script fails only when a benchmark does
not run.
"""

import argparse
import datetime
import json
import math
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

BAUDS = (9600, 115200, 921600)


def run(cmd, **kw):
    """Runs a command, returns its standard output; fails loudly."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        raise SystemExit("failed: %s (exit %d)" % (" ".join(cmd), r.returncode))
    return r.stdout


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
    load = os.getloadavg() if hasattr(os, "getloadavg") else (0, 0, 0)
    rev = "unknown"
    try:
        rev = run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]).strip()
    except (SystemExit, OSError):
        pass
    return {
        "cpu": model,
        "cores": os.cpu_count(),
        "compiler": cc,
        "kernel": platform.release(),
        "load": "%.2f %.2f %.2f" % load,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "rev": rev,
    }


# ---------------------------------------------------------------------------
# Running


def timed(build, quick, repetitions):
    exe = os.path.join(build, "bench", "fatekfb_bench")
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        out = f.name
    args = [exe, "--benchmark_out=" + out, "--benchmark_out_format=json"]
    if quick:
        args += ["--benchmark_min_time=0.001", "--benchmark_repetitions=1"]
    else:
        args += ["--benchmark_min_time=0.3", "--benchmark_repetitions=%d" % repetitions,
                 "--benchmark_report_aggregates_only=true"]
    run(args)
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
        kind = b.get("aggregate_name", "median")
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        entry = results.setdefault(name, {})
        entry[kind] = b["cpu_time"] * scale  # nanoseconds
        if kind == "median":
            for k in ("request_bytes", "reply_bytes", "entries", "records"):
                if k in b:
                    entry[k] = b[k]
            entry["label"] = b.get("label", "")
    return results, data.get("context", {})


def icounts(build, quick):
    """Instructions per operation under callgrind, or {} without valgrind."""
    if not shutil.which("valgrind"):
        return {}
    exe = os.path.join(build, "bench", "fatekfb_icount")
    scenarios = [("read32", 2000), ("bits16", 2000), ("write1", 2000), ("write1-exchange", 2000),
                 ("get64-local", 2000), ("set64-local", 2000)]
    for r in (1000, 100000):
        scenarios += [("get64-station-%d" % r, 2000), ("set64-station-%d" % r, 2000)]
    for mode in ("default", "station"):
        for n in (1000, 10000, 100000):
            scenarios.append(("plan-%s-%d" % (mode, n), max(1, 100000 // n // 10)))
    if quick:
        scenarios = [("read32", 10)]
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, n in scenarios:
            out = os.path.join(tmp, name + ".cg")
            run(["valgrind", "--tool=callgrind", "--collect-atstart=no", "--callgrind-out-file=" + out, exe, name,
                 str(n)])
            total = None
            with open(out) as f:
                for line in f:
                    m = re.match(r"^(summary|totals):\s+(\d+)", line)
                    if m:
                        total = int(m.group(2))
            if total is None:
                raise SystemExit("no callgrind total for " + name)
            counts[name] = total / n
    return counts


def counted(build):
    return json.loads(run([os.path.join(build, "bench", "fatekfb_counts")]))


def end_to_end(build, quick):
    exe = os.path.join(build, "bench", "fatekfb_e2e")
    if not os.path.exists(exe):
        return None
    args = [exe, "--seconds", "0.2" if quick else "2", "--repetitions", "1" if quick else "5"]
    return json.loads(run(args))


# ---------------------------------------------------------------------------
# Plots (gnuplot, PNG)


def plot(script, data_blocks, png, **values):
    if not shutil.which("gnuplot"):
        return False
    with tempfile.TemporaryDirectory() as tmp:
        names = []
        for i, rows in enumerate(data_blocks):
            p = os.path.join(tmp, "d%d.dat" % i)
            with open(p, "w") as f:
                for row in rows:
                    f.write(" ".join(str(v) for v in row) + "\n")
            names.append(p)
        text = script.format(*names, png=png, **values)
        sp = os.path.join(tmp, "plot.gp")
        with open(sp, "w") as f:
            f.write(text)
        run(["gnuplot", sp])
    return True


PLANNER_PLOT = """
set terminal pngcairo size 800,520 font ",10"
set output '{png}'
set title 'ReCreatReadVarList: time per call'
set logscale xy
set xlabel 'variables'
set ylabel 'milliseconds'
set key top left
set grid
set xrange [700:140000]
plot '{0}' using 1:2 with linespoints lw 2 pt 7 title 'default station', \\
     '{0}' using 1:3 with linespoints lw 2 pt 5 title 'per-station', \\
     '{0}' using 1:4 with lines dt 2 lc rgb '#808080' title 'n log n through the default 1000', \\
     30 with lines dt 3 lc rgb '#c00000' title 'goal: 30 ms at 100000'
"""

VALUES_PLOT = """
set terminal pngcairo size 800,520 font ",10"
set output '{png}'
set title 'GetRegisterData / SetRegisterData of 64 registers, per-station mode'
set logscale x
set xlabel 'records in the extension table'
set ylabel 'nanoseconds per call'
set key top left
set grid
set xrange [700:140000]
set yrange [0:{ymax}]
plot '{0}' using 1:2 with linespoints lw 2 pt 7 title 'GetRegisterData', \\
     '{0}' using 1:3 with linespoints lw 2 pt 5 title 'SetRegisterData', \\
     {get_local} with lines dt 2 lc rgb '#606060' title 'GetRegisterData, default-station arrays', \\
     {set_local} with lines dt 4 lc rgb '#606060' title 'SetRegisterData, default-station arrays', \\
     1000 with lines dt 3 lc rgb '#c00000' title 'goal: 1000 ns'
"""

E2E_PLOT = """
set terminal pngcairo size 800,520 font ",10"
set output '{png}'
set title 'Exchanges per second, beside a bare ping-pong of the same bytes'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel 'exchanges per second'
set logscale y
set yrange [1000:*]
set grid ytics
set key top left
plot '{0}' using 2:xtic(1) title 'measured', '' using 3 title 'bare ping-pong'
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


def verdict(ok):
    return "met" if ok else "**missed**"


def write_doc(out_dir, info, results, ctx, ic, counts, e2e, history, plots):
    L = []
    L.append("# Performance")
    L.append("")
    L.append("Written by `make bench` (bench/run_bench.py); do not edit by hand. Timed figures are the median of "
             "repeated runs (CPU time, Google Benchmark); where an instruction count is given it is callgrind's, "
             "per operation, and does not depend on the load of the machine. Benchmarks are measurements, "
             "not tests: nothing here fails a build.")
    L.append("")
    L.append("Machine: %s, %s cores, %s, Linux %s; load average at the start %s. Run %s at commit %s." % (
        info["cpu"], info["cores"], info["compiler"], info["kernel"], info["load"], info["date"], info["rev"]))
    if ctx.get("library_build_type") == "debug":
        L.append("(Google Benchmark warns that Debian's libbenchmark is a debug build: that concerns the "
                 "timing harness only; the driver is built with -O3.)")
    L.append("")

    goals = []

    # 1. Exchange
    L.append("## 1. Driver time per exchange")
    L.append("")
    L.append("`ComCommunication` followed by `DataCom` with a canned reply of the right bytes (hand-made frame, "
             "correct checksum), decoded into the register image: a host's exchange loop without the link. "
             "The write row includes queueing the value with `SetRegisterData` (comMode 2) in every "
             "iteration; `write1 exchange only` counts the two exchange calls alone. Wire time: request plus reply "
             "characters at 10 bits per character.")
    L.append("")
    rows = []
    names = [("exchange/read32", "read32"), ("exchange/bits16", "bits16"), ("exchange/write1", "write1")]
    for bench_name, ic_name in names:
        r = results.get(bench_name)
        if not r:
            continue
        chars = int(r["request_bytes"] + r["reply_bytes"])
        wire = [chars * 10.0 * 1e9 / b for b in BAUDS]  # ns
        share = 100.0 * r["median"] / wire[2]
        row = [r["label"], "%d + %d" % (r["request_bytes"], r["reply_bytes"]), fmt(r["median"]),
               fmt(ic.get(ic_name)), fmt(wire[0] / 1e3), fmt(wire[1] / 1e3, 1), fmt(wire[2] / 1e3, 1),
               "%.4f %%" % share]
        rows.append(row)
    if "write1-exchange" in ic:
        rows.append(["write1 exchange only (no queueing)", "", "", fmt(ic["write1-exchange"]), "", "", "", ""])
    L.append(table(["exchange", "bytes out + in", "driver ns", "instructions", "wire us @9600",
                    "wire us @115200", "wire us @921600", "driver share @921600"], rows))
    L.append("")
    r = results.get("exchange/read32")
    if r:
        chars = r["request_bytes"] + r["reply_bytes"]
        share = 100.0 * r["median"] / (chars * 10.0 * 1e9 / 921600)
        goals.append(("32-register exchange under 0.5 us (0.05 % of the link at 921600 baud)",
                      "%s ns, %.4f %% of the wire time" % (fmt(r["median"]), share),
                      r["median"] < 500 and share < 0.05))

    # 2. Planner
    L.append("## 2. Planning the cyclic list")
    L.append("")
    L.append("`ReCreatReadVarList` over generated host lists (all twelve areas, random addresses, one variable in "
             "four a small array; per-station: 16 stations). The time includes emptying the previous list of the "
             "same size. Growth is the exponent between neighbouring sizes: 1 is linear, n log n is 1.13 from "
             "1000 to 10000 and 1.10 from 10000 to 100000. Instruction counts show the work; time also shows the "
             "working set leaving the caches (the host's list alone is several megabytes at 100000).")
    L.append("")
    rows = []
    plan_rows = []
    growth = {}
    ic_growth = {}
    nlogn = {}
    for mode, title in (("default", "default station"), ("station", "per-station")):
        prev = None
        for n in (1000, 10000, 100000):
            r = results.get("plan/%s/%d" % (mode, n))
            if not r:
                continue
            ins = ic.get("plan-%s-%d" % (mode, n))
            g = gi = ""
            if prev:
                e = math.log(r["median"] / prev[1]) / math.log(n / prev[0])
                growth.setdefault(mode, []).append(e)
                nlogn[(prev[0], n)] = math.log((n * math.log(n)) / (prev[0] * math.log(prev[0]))) / math.log(
                    n / prev[0])
                g = "%.2f" % e
                if ins and prev[2]:
                    ei = math.log(ins / prev[2]) / math.log(n / prev[0])
                    ic_growth.setdefault(mode, []).append((ei, nlogn[(prev[0], n)]))
                    gi = "%.2f" % ei
            rows.append([title, fmt(n), fmt(r.get("entries")), fmt(r["median"] / 1e6, 2),
                         fmt(r["median"] / n, 0), g, fmt(ins), fmt(ins / n if ins else None), gi])
            prev = (n, r["median"], ins)
    L.append(table(["mode", "variables", "entries", "ms", "ns per variable", "time growth", "instructions",
                    "instructions per variable", "instruction growth"], rows))
    L.append("")
    for n in (1000, 10000, 100000):
        d = results.get("plan/default/%d" % n)
        s = results.get("plan/station/%d" % n)
        if d and s:
            ref = results["plan/default/1000"]["median"] / 1e6 * (n * math.log(n)) / (1000 * math.log(1000))
            plan_rows.append((n, d["median"] / 1e6, s["median"] / 1e6, ref))
    if "planner" in plots and plan_rows and plot(PLANNER_PLOT, [plan_rows], os.path.join(out_dir, "perf-planner.png")):
        L.append("![planner](perf-planner.png)")
        L.append("")
    for mode, title in (("default", "default-station"), ("station", "per-station")):
        r = results.get("plan/%s/100000" % mode)
        if not r:
            continue
        measured = "%s ms; time growth %s" % (fmt(r["median"] / 1e6, 1),
                                               ", ".join("%.2f" % e for e in growth.get(mode, [])))
        if ic_growth.get(mode):
            # The work must grow no faster than n log n (a little noise allowed).
            within = all(ei <= ref + 0.03 for ei, ref in ic_growth[mode])
            measured += "; instruction growth %s" % ", ".join("%.2f" % ei for ei, _ in ic_growth[mode])
        else:
            within = all(e <= ref + 0.1 for e, ref in zip(growth.get(mode, []), nlogn.values()))
        goals.append(("%s planning of 100000 variables under 30 ms, growth no worse than n log n" % title,
                      measured, r["median"] < 30e6 and within))

    # 3. Values
    L.append("## 3. Reading and writing values")
    L.append("")
    L.append("`GetRegisterData` and `SetRegisterData` (comMode 0: the image only) of 64 registers D100..D163 of "
             "station 1. Per-station mode with the extension table filled first by host reads of distinct "
             "registers and stations (D and R of station 1, 2, ...); the default-station store for reference.")
    L.append("")
    rows = []
    val_rows = []
    for store, rec in (("default-station arrays", "local/0"), ("extension table", "station/1000"),
                       ("extension table", "station/100000")):
        g = results.get("values/get64/" + rec)
        s = results.get("values/set64/" + rec)
        if not g or not s:
            continue
        tail = rec.split("/")[0] + ("-%s" % rec.split("/")[1] if rec.startswith("station") else "")
        records = int(g.get("records", 0))
        rows.append([store, fmt(records) if records else "-", fmt(g["median"]), fmt(ic.get("get64-" + tail)),
                     fmt(s["median"]), fmt(ic.get("set64-" + tail))])
        if records:
            val_rows.append((records, g["median"], s["median"]))
    L.append(table(["store", "records", "Get ns", "Get instructions", "Set ns", "Set instructions"], rows))
    L.append("")
    gl = results.get("values/get64/local/0", {}).get("median", 0)
    sl = results.get("values/set64/local/0", {}).get("median", 0)
    ymax = max([1500] + [1.5 * v for r in val_rows for v in r[1:]])
    if "values" in plots and val_rows and plot(VALUES_PLOT, [val_rows], os.path.join(out_dir, "perf-values.png"),
                                               ymax=ymax, get_local=gl, set_local=sl):
        L.append("![values](perf-values.png)")
        L.append("")
    if len(val_rows) == 2:
        (r1, g1, s1), (r2, g2, s2) = val_rows
        flat = max(g2 / g1, s2 / s1)
        ic_flat = None
        if ic.get("get64-station-1000") and ic.get("get64-station-100000"):
            ic_flat = max(ic["get64-station-100000"] / ic["get64-station-1000"],
                          ic["set64-station-100000"] / ic["set64-station-1000"])
        goals.append(("64-register Get/Set under 1 us, the same at 1000 and 100000 records",
                      "Get %s / %s ns, Set %s / %s ns; time ratio %.2f%s" % (
                          fmt(g1), fmt(g2), fmt(s1), fmt(s2), flat,
                          ", instruction ratio %.3f" % ic_flat if ic_flat else ""),
                      max(g1, g2, s1, s2) < 1000 and (ic_flat if ic_flat else flat) < 1.1))

    # 4. End to end
    L.append("## 4. End to end: fbpoll against fbsim")
    L.append("")
    if e2e:
        L.append(e2e.get("note", ""))
        L.append("")
        rows = []
        e2e_rows = []
        for r in e2e["runs"]:
            share = 100.0 * r["driver"] / r["bare"] if r["bare"] else 0
            rows.append([r["name"], "%d + %d" % (r["request_bytes"], r["reply_bytes"]), fmt(r["driver"]),
                         fmt(r["bare"]), "%.0f %%" % share])
            short = {"TCP loopback": "TCP: fbpoll + fbsim", "in-process": "in-process: fbpoll + fbsim"}.get(
                r["name"], "TCP: minimal loop" if "minimal" in r["name"] else r["name"])
            e2e_rows.append(('"%s"' % short, r["driver"], r["bare"]))
            if "minimal" not in r["name"]:
                goals.append(("fbpoll + fbsim, %s: at least 80 %% of a bare ping-pong" % r["name"],
                              "%s of %s exchanges/s (%.0f %%)" % (fmt(r["driver"]), fmt(r["bare"]), share),
                              share >= 80))
        L.append(table(["transport", "bytes out + in", "exchanges/s", "bare ping-pong exchanges/s", "share"], rows))
        L.append("")
        if "e2e" in plots and plot(E2E_PLOT, [e2e_rows], os.path.join(out_dir, "perf-e2e.png")):
            L.append("![end to end](perf-e2e.png)")
            L.append("")
    else:
        L.append("Not measured in this run: the end-to-end benchmark was not built (it needs the fbsim and "
                 "fbpoll libraries).")
        L.append("")

    # 5. Frames per cycle
    L.append("## 5. Frames per poll cycle of an HMI screen")
    L.append("")
    L.append("A screen of 200 tags: 60 D (30 two-word values in a row, 30 set points three apart), 20 R five "
             "apart, 10 RT, 10 RC, 4 DRC, 32 M in two groups, 24 X, 24 Y, 8 T, 8 C. One cycle run against correct "
             "replies; characters are request plus reply, with the cycle's wire time.")
    L.append("")
    rows = []
    base = None
    for c in counts["cycles"]:
        if c["name"] == "one frame per tag":
            base = c
        rows.append([c["name"], c["m"], c["frames"], fmt(c["chars"]), fmt(c["chars"] * 10.0 * 1e3 / 9600, 0),
                     fmt(c["chars"] * 10.0 * 1e3 / 115200, 1), fmt(c["chars"] * 10.0 * 1e3 / 921600, 2)])
    L.append(table(["plan", "maxUnitsPerFrame", "frames per cycle", "characters", "ms @9600", "ms @115200",
                    "ms @921600"], rows))
    L.append("")
    planned32 = [c for c in counts["cycles"] if c["name"].startswith("planned") and c["m"] == 32]
    if base and planned32:
        p = planned32[0]
        L.append("With 32 units per frame the screen takes %d frames instead of %d (%.1f times fewer) and %.1f "
                 "times fewer characters on the wire." % (p["frames"], base["frames"], base["frames"] / p["frames"],
                                                          base["chars"] / p["chars"]))
        L.append("")

    # 6. Memory
    L.append("## 6. Memory")
    L.append("")
    so = counts["sizeof"]
    le = counts["list_entry_planned"]
    la = counts["list_entry_added"]
    rows = [["driver object (`sizeof(Fatek_FB_Series)`)", fmt(so["Fatek_FB_Series"]),
             "of which the register image %s" % fmt(so["RegisterImage"])],
            ["list entry, planned by `ReCreatReadVarList`", fmt(le["malloc_bytes"], 1),
             "operator new %s; `sizeof(VarInfo)` %d; texts shared with the host's list" % (
                 fmt(le["new_bytes"], 1), so["VarInfo"])],
            ["list entry, `AddListReadVar`", fmt(la["malloc_bytes"], 1), "operator new %s" % fmt(la["new_bytes"], 1)]]
    for x in counts["ext_record"]:
        rows.append(["extension record, table of %s" % fmt(x["records"]), fmt(x["malloc_bytes"], 1),
                     "operator new %s; `sizeof(ExtRegister)` %d" % (fmt(x["new_bytes"], 1), so["ExtRegister"])])
    rows.append(["send queue frame (`sizeof(SendFrame)`)", fmt(so["SendFrame"]),
                 "one frame in flight, its record reused"])
    L.append(table(["what", "bytes", "notes"], rows))
    L.append("")
    L.append("Heap bytes are the growth of malloc's in-use total (mallinfo2) per entry or record, which includes "
             "Qt's allocations and malloc's own overhead; the operator-new figure counts C++ allocations only.")
    L.append("")

    # Goals
    L.append("## Goals")
    L.append("")
    L.append(table(["goal", "measured", "verdict"], [[g, m, verdict(ok)] for g, m, ok in goals]))
    L.append("")
    if history:
        L.append(history.strip())
        L.append("")

    with open(os.path.join(out_dir, "PERFORMANCE.md"), "w") as f:
        f.write("\n".join(L))
    return goals


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build tree configured with FATEKFB_BENCH=ON")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs"), help="where PERFORMANCE.md and the plots go")
    ap.add_argument("--quick", action="store_true", help="a few seconds: smoke of every step")
    ap.add_argument("--repetitions", type=int, default=7)
    ap.add_argument("--raw", help="also keep the measurements as JSON in this file")
    ap.add_argument("--from-raw", help="write the document from measurements kept with --raw, running nothing")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)

    if a.from_raw:
        with open(a.from_raw) as f:
            raw = json.load(f)
    else:
        raw = {"info": machine()}
        print("bench: timed benchmarks", flush=True)
        raw["results"], raw["context"] = timed(a.build, a.quick, a.repetitions)
        print("bench: instruction counts", flush=True)
        raw["icounts"] = icounts(a.build, a.quick)
        print("bench: counted figures", flush=True)
        raw["counts"] = counted(a.build)
        print("bench: end to end", flush=True)
        raw["e2e"] = end_to_end(a.build, a.quick)
        if a.raw:
            with open(a.raw, "w") as f:
                json.dump(raw, f, indent=1)
    info, results, ctx, ic, counts, e2e = (raw["info"], raw["results"], raw["context"], raw["icounts"],
                                           raw["counts"], raw["e2e"])
    history = ""
    hp = os.path.join(HERE, "history.md")
    if os.path.exists(hp):
        with open(hp) as f:
            history = f.read()
    goals = write_doc(a.out, info, results, ctx, ic, counts, e2e, history, ("planner", "values", "e2e"))
    for g, m, ok in goals:
        print("bench: %-8s %s: %s" % ("met" if ok else "MISSED", g, m))
    print("bench: wrote %s" % os.path.join(a.out, "PERFORMANCE.md"))


if __name__ == "__main__":
    main()
