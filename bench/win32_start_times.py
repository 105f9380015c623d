#!/usr/bin/python3
"""Start times of the Windows tools under Wine, beside the Linux ones.

    bench/win32_start_times.py [--runs N]      (from the source tree, after
                                                make windows and make build-x86_64)

For each tool, the median over N runs (default 10) of the time from starting
the process to the moment it is ready: fbpoll's first cycle printed (against
its embedded simulator, -1), fbsim's "tcp ..." line, fbgate's "modbus ..."
line. Wine's server is started once before, as make test does; the first
start of a new Wine prefix (about 2 s more) is not counted.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIN = os.path.join(ROOT, "build", "win32")
LINUX = os.path.join(ROOT, "build", "x86_64")
PREFIX = os.path.join(WIN, "wineprefix")
WINE_RUN = os.path.join(ROOT, "cmake", "wine-run.sh")


def ready_after(command, marker):
    started = time.monotonic()
    p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=WIN)
    for line in p.stdout:
        if line.startswith(marker):
            break
    elapsed = time.monotonic() - started
    p.terminate()
    p.wait()
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    runs = parser.parse_args().runs
    subprocess.run(["bash", WINE_RUN, "--prefix", PREFIX, "--start"], check=True)
    tools = [("fbpoll", ["D0", "-1"], "[cycle 1]"), ("fbsim", ["--tcp", "127.0.0.1:0"], "tcp "),
             ("fbgate", ["--modbus", "127.0.0.1:0", "D0"], "modbus ")]
    print("| tool | ready when | Windows under Wine (median of %d) | Linux |" % runs)
    print("|---|---|---|---|")
    for name, args, marker in tools:
        wine = [ready_after(["bash", WINE_RUN, "--prefix", PREFIX, os.path.join(WIN, name + ".exe"), *args], marker)
                for _ in range(runs)]
        linux = [ready_after([os.path.join(LINUX, name), *args], marker) for _ in range(runs)]
        print("| %s.exe | `%s` printed | %.0f ms | %.0f ms |" % (name, marker.strip(),
                                                                1000 * statistics.median(wine),
                                                                1000 * statistics.median(linux)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
