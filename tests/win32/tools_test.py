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
  table        fbpoll.exe on a console (Wine's, on a pty) redraws its live
               table in place with the console's calls, no raw escapes
  fbgate       fbgate.exe on a Linux fbsim: Modbus read by a Linux mbpoll,
               MQTT over TLS to a Linux mosquitto (a write through /set
               included), its page loaded by chromium; Ctrl+C ends it with
               "offline" on MQTT; its SQLite history read back
  service      fbgate.exe --install-service, then Wine's sc starts, queries
               and stops it (Modbus read while it runs, its log checked),
               and --remove-service removes it

Every process is started on a free loopback port (fbsim picks it, port 0)
and stopped by its pid. Exit status 77 (a skip) names what is missing.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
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


def case_table(run):
    """fbpoll.exe's live table on a console: Wine gives a program whose
    standard handles are a terminal a console, drawn on that terminal."""
    import pty
    master, slave = pty.openpty()
    p = subprocess.Popen(run.wine("fbpoll.exe", "D0:2", "--cycles", "3", "--interval", "100"), cwd=run.work,
                         stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    raw = b""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if not select.select([master], [], [], 0.2)[0]:
            if p.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal closed with the program
            break
        if not chunk:
            break
        raw += chunk
    os.close(master)
    rc = p.wait(10)
    # What the terminal shows, without its control sequences (one pass).
    shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", raw.decode("utf-8", "replace"))
    if rc != 0:
        fail("fbpoll.exe on a console: exit %d\n%s" % (rc, shown[-2000:]))
    flat = shown.replace(" ", "").replace("\r", "")
    if "TAG" not in flat or "cycle3" not in flat:
        fail("fbpoll.exe on a console drew no table:\n%s" % shown[-2000:])
    for escape in ("[3A", "[J"):
        if escape in shown:
            fail("fbpoll.exe on a console printed the escape %r as text:\n%s" % (escape, shown[-2000:]))
    print("ok: fbpoll.exe on a console drew its table three times in place, no escape shown as text")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    fail("%s: not within %d s" % (what, seconds))


def windows_path(path):
    """A Linux path as a Windows program under Wine sees it (drive Z: is /)."""
    return "Z:" + path.replace("/", "\\")


def mbpoll(port, table, reference, count):
    """A read by Debian's mbpoll (table 0: coils, 4: holding registers): the
    values, or None."""
    r = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", "1", "-t", table, "-r", str(reference),
                        "-c", str(count), "-1", "127.0.0.1"], capture_output=True, text=True, timeout=30)
    values = re.findall(r"^\[\d+\]:\s+(-?\d+)", r.stdout, re.M)
    return [int(v) for v in values] if r.returncode == 0 and len(values) == count else None


class Lines:
    """The lines a process prints, read as they come without blocking (from
    the descriptor itself: a buffered reader would hide lines from select)."""

    def __init__(self, process):
        self.fd = process.stdout.fileno()
        self.text = ""

    def heard(self, text):
        while select.select([self.fd], [], [], 0.05)[0]:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                break
            self.text += chunk.decode("utf-8", "replace")
        return any(text in line for line in self.text.splitlines())


def make_tls(work):
    """A CA and a certificate for 127.0.0.1 signed by it (openssl's command)."""
    def ssl(*argv):
        subprocess.run(["openssl", *argv], cwd=work, check=True, capture_output=True)
    ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=fatekfb test CA", "-keyout", "ca.key", "-out", "ca.crt")
    ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "broker.key", "-out", "broker.csr")
    with open(os.path.join(work, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    ssl("x509", "-req", "-in", "broker.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "san.ext", "-out", "broker.crt")
    # mosquitto started as root reads them as the user it drops to.
    os.chmod(work, 0o755)
    os.chmod(os.path.join(work, "broker.key"), 0o644)


def start_gate(run, command):
    """fbgate.exe started; its Modbus port and page address from the lines it prints."""
    gate = subprocess.Popen(command, cwd=run.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    run.started.append(gate)
    found = {}
    deadline = time.monotonic() + 30
    while "modbus" not in found or "http" not in found:
        if time.monotonic() > deadline:
            fail("fbgate.exe did not report its Modbus and HTTP addresses within 30 s")
        line = gate.stdout.readline()
        if not line:
            fail("fbgate.exe ended at start: " + gate.stderr.read())
        words = line.split()
        if words and words[0] in ("modbus", "http"):
            found[words[0]] = words[-1]
    return gate, int(found["modbus"].rsplit(":", 1)[1]), found["http"]


def check_page(url, work):
    """The page in headless chromium (selenium): D100:2 shows the values written."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--user-data-dir=" + os.path.join(work, "chromium")]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver", port=free_port()), options=o)
    try:
        d.get(url)

        def shown():
            try:
                return [int(v.text) for v in d.find_elements(By.CSS_SELECTOR, 'tr[data-tag="D100:2"] td.values .val')]
            except Exception:  # a row being rebuilt
                return []
        wait_for("the page showing D100:2 = 42 43 (written)", lambda: shown() == [42, 43])
        errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
        if errors:
            fail("the page logged errors: %s" % errors)
        d.save_screenshot(os.path.join(run_shots(), "fbgate-exe-page.png"))
    finally:
        d.quit()
    print("ok: chromium loaded %s and shows D100:2 = 42 43" % url)


def run_shots():
    return os.environ.get("FATEKFB_SHOTS", tempfile.gettempdir())


def case_fbgate(run):
    for tool in ("mosquitto", "mosquitto_sub", "mosquitto_pub", "mbpoll", "openssl", "/usr/bin/chromium",
                 "/usr/bin/chromedriver"):
        if not shutil.which(tool):
            print("SKIP: %s not found; install the dependencies with make deps, then retry" % tool)
            sys.exit(SKIP)
    write_memory(run.work)
    make_tls(run.work)
    port = free_port()
    with open(os.path.join(run.work, "mosquitto.conf"), "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\ncafile %s/ca.crt\ncertfile %s/broker.crt\n"
                "keyfile %s/broker.key\n" % (port, run.work, run.work, run.work))
    broker = run.start(["mosquitto", "-c", os.path.join(run.work, "mosquitto.conf")])
    tls = ["-h", "127.0.0.1", "-p", str(port), "--cafile", os.path.join(run.work, "ca.crt")]

    def subscribed():
        return subprocess.run(["mosquitto_sub", *tls, "-t", "x", "-W", "1", "-C", "1"], capture_output=True,
                              text=True).returncode != 1 or broker.poll() is not None
    wait_for("mosquitto listening", subscribed)
    sub = run.start(["mosquitto_sub", *tls, "-v", "-t", "fatek/#"])

    sim = run.start(run.linux("fbsim", "--tcp", "127.0.0.1:0", "--memory", "memory.json"))
    plc = run.endpoints(sim, 1)["tcp"]
    with open(os.path.join(run.work, "gateway.json"), "w") as f:
        json.dump({"link": {"type": "tcp", "address": plc}, "poll": [{"interval_ms": 100, "tags": ["D100:2", "M0:4"]}],
                   "modbus": {"listen": "127.0.0.1:0"}, "http": {"listen": "127.0.0.1:0"},
                   "history": {"file": "history.db"},
                   "mqtt": {"host": "127.0.0.1", "port": port, "ca_file": windows_path(os.path.join(run.work, "ca.crt"))}},
                  f)
    gate, modbus, url = start_gate(run, run.wine("fbgate.exe", "--config", "gateway.json"))

    registers = wait_for("mbpoll reading D100:2", lambda: mbpoll(modbus, "4", 6101, 2))
    if registers != [1234, 5678]:
        fail("mbpoll read %s from 46101" % registers)
    coils = wait_for("mbpoll reading M0:4", lambda: mbpoll(modbus, "0", 2001, 4))
    if coils != [1, 0, 1, 1]:
        fail("mbpoll read %s from 02001" % coils)
    print("ok: mbpoll read 46101-46102 = 1234 5678 and 02001-02004 = 1 0 1 1 from fbgate.exe")

    heard = Lines(sub).heard
    wait_for("fatek/1/D100 over TLS", lambda: heard("fatek/1/D100 [1234,5678]"))
    print("ok: mosquitto (TLS) carried fatek/1/D100 [1234,5678] from fbgate.exe")
    subprocess.run(["mosquitto_pub", *tls, "-q", "1", "-t", "fatek/1/D100/set", "-m", "[42,43]"], check=True)
    wait_for("the write through /set", lambda: mbpoll(modbus, "4", 6101, 2) == [42, 43])
    print("ok: a /set of [42,43] over TLS reached the PLC (mbpoll reads 42 43)")

    check_page(url, run.work)

    gate.send_signal(signal.SIGINT)
    try:
        rc = gate.wait(20)
    except subprocess.TimeoutExpired:
        fail("fbgate.exe did not end within 20 s of Ctrl+C")
    if rc != 0:
        fail("fbgate.exe ended with %d after Ctrl+C: %s" % (rc, gate.stderr.read()))
    wait_for("fatek/status offline", lambda: heard("fatek/status offline"))
    print("ok: fbgate.exe ended on Ctrl+C with status 0 and said offline on MQTT")
    # The history file fbgate.exe wrote (sqlite3.dll), read on Linux.
    import sqlite3
    db = sqlite3.connect(os.path.join(run.work, "history.db"))
    try:
        check = db.execute("PRAGMA integrity_check").fetchone()[0]
        values = {v for (v,) in db.execute("SELECT value FROM readings")}
    finally:
        db.close()
    if check != "ok" or not {1234, 42} <= values:
        fail("the history file: integrity %s, values %s" % (check, sorted(values)[:20]))
    print("ok: its SQLite history holds D100's values before and after the write (integrity ok)")


def sc(run, *argv):
    r = subprocess.run([run.args.wine_run, "--prefix", run.args.prefix, "sc", *argv], capture_output=True,
                       text=True, timeout=60)
    return r.returncode, r.stdout.replace("\r\n", "\n")


def case_service(run):
    if not shutil.which("mbpoll"):
        print("SKIP: mbpoll not found; install the dependencies with make deps, then retry")
        sys.exit(SKIP)
    write_memory(run.work)
    # fbsim.exe is the PLC, and the Windows program that keeps Wine's
    # session up: Wine ends its services with the last program of a session.
    sim = run.start(run.wine("fbsim.exe", "--tcp", "127.0.0.1:0", "--memory", "memory.json"))
    plc = run.endpoints(sim, 1)["tcp"]
    modbus = free_port()
    config = os.path.join(run.work, "gateway.json")
    with open(config, "w") as f:
        json.dump({"link": {"type": "tcp", "address": plc}, "poll": [{"tags": ["D100:2"]}],
                   "modbus": {"listen": "127.0.0.1:%d" % modbus}}, f)
    run.call(run.wine("fbgate.exe", "--remove-service"))  # a service left by an interrupted run
    rc, out, err = run.call(run.wine("fbgate.exe", "--install-service", "--config", windows_path(config)))
    if rc != 0 or "installed" not in out:
        fail("--install-service: exit %d\n%s%s" % (rc, out, err))
    print("ok: " + out.splitlines()[-2 if len(out.splitlines()) > 1 else -1].strip())
    try:
        rc, out = sc(run, "start", "fbgate")
        if rc != 0:
            fail("sc start fbgate: exit %d\n%s" % (rc, out))
        wait_for("sc query: RUNNING", lambda: "RUNNING" in sc(run, "query", "fbgate")[1])
        values = wait_for("mbpoll reading the service", lambda: mbpoll(modbus, "4", 6101, 2))
        if values != [1234, 5678]:
            fail("mbpoll read %s from the service" % values)
        print("ok: sc start fbgate; sc query says RUNNING; mbpoll reads 1234 5678 from the service")
        rc, out = sc(run, "stop", "fbgate")
        if rc != 0:
            fail("sc stop fbgate: exit %d\n%s" % (rc, out))
        wait_for("sc query: STOPPED", lambda: "STOPPED" in sc(run, "query", "fbgate")[1])
        with open(os.path.join(run.work, "fbgate.log")) as f:
            log = f.read()
        for line in ("fbgate: service started with", "--- statistics:", "fbgate: service stopped (exit status 0)"):
            if line not in log:
                fail("the service's log lacks %r:\n%s" % (line, log))
        print("ok: sc stop fbgate; sc query says STOPPED; fbgate.log beside the configuration holds the run")
    finally:
        rc, out, err = run.call(run.wine("fbgate.exe", "--remove-service"))
    if rc != 0:
        fail("--remove-service: exit %d\n%s%s" % (rc, out, err))
    if sc(run, "query", "fbgate")[0] == 0:
        fail("sc query still finds fbgate after --remove-service")
    print("ok: --remove-service; sc query no longer finds fbgate")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["fbpoll_tcp", "fbpoll_udp", "fbpoll_com", "fbsim", "ctrl_c", "table",
                                         "fbgate", "service"])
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
            elif args.case == "table":
                case_table(run)
            elif args.case == "fbgate":
                case_fbgate(run)
            elif args.case == "service":
                case_service(run)
            else:
                case_ctrl_c(run)
        finally:
            run.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
