#!/usr/bin/python3
"""The Windows tools under Wine, against the Linux ones.

    tools_test.py CASE --wine-run WINE_RUN --prefix WINEPREFIX --win-dir DIR --linux-tools DIR

CASE is one of:
  fbpoll_tcp   fbpoll.exe reads and writes a Linux fbsim over TCP
  fbpoll_udp   the same over UDP
  fbpoll_com   fbpoll.exe --port COM5 (and \\\\.\\COM10) against fbsim --pty,
               the pty mapped as Wine's COM5 and COM10 (dosdevices)
  fbsim        fbsim.exe answers a Linux fbpoll over TCP and UDP, and on
               Ctrl+C writes its memory dump and ends with status 0
  ctrl_c       fbpoll.exe polling for ever stops on Ctrl+C with its statistics

Every process is started on a free loopback port (fbsim picks it, port 0)
and stopped by its pid. Exit status 77 (a skip) names what is missing.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
MEMORY = {"1": {"D100": [1234, 5678, 0], "M0": 1, "M2": 1, "M3": 1}}


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


class Run:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.started = []

    def wine(self, exe, *argv):
        return [self.args.wine_run, "--prefix", self.args.prefix, os.path.join(self.args.win_dir, exe), *argv]

    def linux(self, tool, *argv):
        return [os.path.join(self.args.linux_tools, tool), *argv]

    def start(self, command):
        """Starts a server (fbsim) and returns it with the lines it printed
        before serving: one per transport."""
        p = subprocess.Popen(command, cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.started.append(p)
        return p

    def endpoints(self, p, count):
        """The first `count` lines fbsim prints: {"tcp": "127.0.0.1:PORT", ...}."""
        found = {}
        deadline = time.monotonic() + 20
        while len(found) < count:
            if time.monotonic() > deadline:
                fail("fbsim printed no endpoint within 20 s")
            line = p.stdout.readline()
            if not line:
                fail("fbsim ended before serving: " + p.stderr.read())
            kind, where = line.strip().split(" ", 1)
            found[kind] = where
        return found

    def call(self, command, timeout=60):
        r = subprocess.run(command, cwd=self.work, capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout.replace("\r\n", "\n"), r.stderr.replace("\r\n", "\n")

    def stop_all(self):
        for p in self.started:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def json_cycles(text):
    lines = [json.loads(line) for line in text.splitlines() if line.startswith("{")]
    cycles = [line for line in lines if "cycle" in line]
    stats = [line["statistics"] for line in lines if "statistics" in line]
    return cycles, stats[0] if stats else None


def expect_values(run, command, what):
    """fbpoll (either side) reads D100:2 and M0:4 twice; checks the values and
    that every frame was answered."""
    rc, out, err = run.call(command + ["D100:2", "M0:4", "--cycles", "2", "--interval", "50", "--json"])
    if rc != 0:
        fail("%s: exit %d\n%s%s" % (what, rc, out, err))
    cycles, stats = json_cycles(out)
    if len(cycles) != 2 or stats is None:
        fail("%s: expected 2 cycles and statistics, got:\n%s" % (what, out))
    for c in cycles:
        values = {t["tag"]: t["values"] for t in c["tags"]}
        if values != {"D100:2": [1234, 5678], "M0:4": [1, 0, 1, 1]}:
            fail("%s: values %s" % (what, values))
    if stats["good"] != stats["frames_sent"] or stats["abandoned"] != 0:
        fail("%s: statistics %s" % (what, stats))
    print("ok: %s read D100:2 = 1234 5678, M0:4 = 1 0 1 1 (%d frames)" % (what, stats["frames_sent"]))


def expect_write(run, command, what):
    rc, out, err = run.call(command + ["--write", "D102=0x7FFF", "D102", "--cycles", "1"])
    if rc != 0 or "32767" not in out:
        fail("%s: write and read back D102: exit %d\n%s%s" % (what, rc, out, err))
    print("ok: %s wrote D102 = 0x7FFF and read it back" % what)


def write_memory(work):
    with open(os.path.join(work, "memory.json"), "w") as f:
        json.dump(MEMORY, f)


def case_fbpoll_network(run, kind):
    write_memory(run.work)
    sim = run.start(run.linux("fbsim", "--" + kind, "127.0.0.1:0", "--memory", "memory.json"))
    where = run.endpoints(sim, 1)[kind]
    link = run.wine("fbpoll.exe", "--" + kind, where)
    expect_values(run, link, "fbpoll.exe --%s" % kind)
    expect_write(run, link, "fbpoll.exe --%s" % kind)


def case_fbpoll_com(run):
    write_memory(run.work)
    sim = run.start(run.linux("fbsim", "--pty", "--memory", "memory.json"))
    pty = run.endpoints(sim, 1)["pty"]
    devices = os.path.join(run.args.prefix, "dosdevices")
    os.makedirs(devices, exist_ok=True)
    links = [os.path.join(devices, "com5"), os.path.join(devices, "com10")]
    try:
        for link in links:
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(pty, link)
        # A pty keeps 8-bit characters and refuses 7-bit framing (a real COM
        # port takes the PLC's 7E1); its bytes arrive as sent either way.
        serial = ["--data-bits", "8"]
        expect_values(run, run.wine("fbpoll.exe", "--port", "COM5", *serial), "fbpoll.exe --port COM5")
        expect_write(run, run.wine("fbpoll.exe", "--port", "COM5", *serial), "fbpoll.exe --port COM5")
        expect_values(run, run.wine("fbpoll.exe", "--port", "\\\\.\\COM10", *serial),
                      "fbpoll.exe --port \\\\.\\COM10")
        rc, out, err = run.call(run.wine("fbpoll.exe", "--port", "COM7", "D0", "-1"))
        if rc != 4 or "COM7" not in err:
            fail("a missing COM7: expected exit 4 naming COM7, got %d\n%s%s" % (rc, out, err))
        print("ok: a missing COM7 is named: " + err.strip())
    finally:
        for link in links:
            if os.path.lexists(link):
                os.unlink(link)


def case_fbsim(run):
    write_memory(run.work)
    sim = run.start(run.wine("fbsim.exe", "--tcp", "127.0.0.1:0", "--udp", "127.0.0.1:0", "--memory",
                             "memory.json", "--dump", "dump.json"))
    where = run.endpoints(sim, 2)
    expect_values(run, run.linux("fbpoll", "--tcp", where["tcp"]), "fbpoll --tcp to fbsim.exe")
    expect_values(run, run.linux("fbpoll", "--udp", where["udp"]), "fbpoll --udp to fbsim.exe")
    expect_write(run, run.linux("fbpoll", "--tcp", where["tcp"]), "fbpoll --tcp to fbsim.exe")
    # Ctrl+C (Wine turns SIGINT into the console's CTRL_C_EVENT): fbsim.exe
    # stops serving, writes its memory and ends well.
    sim.send_signal(signal.SIGINT)
    try:
        rc = sim.wait(20)
    except subprocess.TimeoutExpired:
        fail("fbsim.exe did not end within 20 s of Ctrl+C")
    if rc != 0:
        fail("fbsim.exe ended with %d after Ctrl+C: %s" % (rc, sim.stderr.read()))
    with open(os.path.join(run.work, "dump.json")) as f:
        dump = json.load(f)
    d = dump["1"].get("D102", dump["1"].get("D100"))
    text = json.dumps(dump["1"])
    if "32767" not in text:
        fail("the dump after Ctrl+C lacks the written D102: %s" % text[:400])
    print("ok: fbsim.exe ended on Ctrl+C with status 0 and dumped its memory (%s)" % (d,))


def case_ctrl_c(run):
    sim = run.start(run.linux("fbsim", "--tcp", "127.0.0.1:0", "--run"))
    where = run.endpoints(sim, 1)["tcp"]
    poll = subprocess.Popen(run.wine("fbpoll.exe", "--tcp", where, "D0", "--interval", "50"), cwd=run.work,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    run.started.append(poll)
    # Polling has begun once the first cycle is out.
    first = poll.stdout.readline()
    if "[cycle 1]" not in first:
        fail("fbpoll.exe printed no first cycle: %r %s" % (first, poll.stderr.read()))
    time.sleep(0.3)
    poll.send_signal(signal.SIGINT)
    try:
        out, err = poll.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        fail("fbpoll.exe did not end within 20 s of Ctrl+C")
    if poll.returncode != 0 or "--- statistics:" not in out:
        fail("fbpoll.exe after Ctrl+C: exit %d\n%s%s" % (poll.returncode, out, err))
    print("ok: fbpoll.exe stopped on Ctrl+C with status 0: " +
          [line for line in out.splitlines() if line.startswith("--- statistics")][0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["fbpoll_tcp", "fbpoll_udp", "fbpoll_com", "fbsim", "ctrl_c"])
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--win-dir", required=True)
    parser.add_argument("--linux-tools", required=True)
    args = parser.parse_args()
    args.linux_tools = os.environ.get("FATEKFB_LINUX_TOOLS", args.linux_tools)

    if subprocess.run(["sh", "-c", "command -v wine"], capture_output=True).returncode != 0:
        print("SKIP: wine not found; install it with make deps, then retry: make test-windows-only")
        return SKIP
    for tool in ("fbsim", "fbpoll"):
        if not os.access(os.path.join(args.linux_tools, tool), os.X_OK):
            print("SKIP: the Linux %s is not built in %s; build it with make build-x86_64 "
                  "(or set FATEKFB_LINUX_TOOLS), then retry: make test-windows-only" % (tool, args.linux_tools))
            return SKIP

    with tempfile.TemporaryDirectory(prefix="fatekfb-win32-") as work:
        run = Run(args, work)
        try:
            if args.case in ("fbpoll_tcp", "fbpoll_udp"):
                case_fbpoll_network(run, args.case.split("_")[1])
            elif args.case == "fbpoll_com":
                case_fbpoll_com(run)
            elif args.case == "fbsim":
                case_fbsim(run)
            else:
                case_ctrl_c(run)
        finally:
            run.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
