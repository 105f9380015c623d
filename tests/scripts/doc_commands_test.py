#!/usr/bin/python3
"""Runs the commands the documents show, as a reader would type them.

A command meant to be run sits in a code block with a marker, an HTML
comment on the line before the block (a blank line between is allowed):

  <!-- run -->               each line runs in turn and must exit 0
  <!-- run: status=N -->    each line must exit with status N
  <!-- run: stop-after=S --> each line runs for S seconds, then gets SIGINT
                             (Ctrl-C) and must exit 0
  <!-- run: background -->  each line starts and keeps running until the
                             page is done (a server: fbsim, fbgate, a broker);
                             the next block waits until its TCP ports answer
  <!-- file: NAME -->       the block is written to the file NAME
  <!-- not run: WHY -->     shown only (a real PLC, a serial port, root)

Files under /tmp/ in a command are made in the page's folder instead.

Every page runs in a folder of its own, with the tools of the build tree
first on the PATH, so the documents use the installed names (fbpoll,
fbsim, fbgate). The loopback ports the documents name (127.0.0.1:5500,
-p 1883, ...) are each replaced by a free port, the same one throughout the
page, so a test never meets a service of the machine. A code block with a
line that starts one of the tools, mbpoll or mosquitto and has no marker
fails the test: every command shown is either run or says why not.

  doc_commands_test.py --tools BUILD_DIR PAGE.md...
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOOL_LINE = re.compile(r"^(build/x86_64/)?(fbpoll|fbsim|fbgate|mbpoll|mosquitto|mosquitto_sub|mosquitto_pub)(\s|$)")
MARKER = re.compile(r"^<!--\s*(run|file|not run)\s*(?::\s*(.*?))?\s*-->\s*$")
# A loopback port a document names: after 127.0.0.1: or localhost:, after
# mbpoll's and mosquitto's -p, as a JSON "port" and as Python's
# ('127.0.0.1', PORT).
PORT = re.compile(r'((?:127\.0\.0\.1|localhost):|(?:^|\s)-p\s+|"port":\s*|\'127\.0\.0\.1\',\s*)(\d{4,5})\b')
PACKAGES = {"mbpoll": "mbpoll", "mosquitto": "mosquitto", "mosquitto_sub": "mosquitto-clients",
            "mosquitto_pub": "mosquitto-clients"}


def code_blocks(lines):
    """(first line number, marker or None, block lines) for each code block."""
    i = 0
    marker = None
    while i < len(lines):
        line = lines[i]
        m = MARKER.match(line.strip())
        if m:
            marker = (m.group(1), m.group(2) or "", i + 1)
            i += 1
            continue
        if line.startswith("```"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            yield i + 2, marker, lines[i + 1:j]
            marker = None
            i = j + 1
            continue
        if line.startswith("    ") and (i == 0 or not lines[i - 1].strip() or MARKER.match(lines[i - 1].strip())):
            j = i
            block = []
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                block.append(lines[j][4:])
                j += 1
            while block and not block[-1].strip():
                block.pop()
            yield i + 1, marker, block
            marker = None
            i = j
            continue
        if line.strip():
            marker = None
        i += 1


def commands(block):
    """The block's command lines, continuation lines joined, a here-document
    kept with its command."""
    out, pending, heredoc = [], "", None
    for line in block:
        if heredoc is not None:
            out[-1] += "\n" + line
            if line.strip() == heredoc:
                heredoc = None
            continue
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        line = pending + line
        pending = ""
        if line.strip() and not line.lstrip().startswith("#"):
            out.append(line.strip())
            m = re.search(r"<<-?\s*'?\"?(\w+)", line)
            if m:
                heredoc = m.group(1)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Page:
    def __init__(self, path, tools):
        self.path = path
        self.tools = tools
        self.dir = tempfile.mkdtemp(prefix="doc-")
        self.ports = {}
        self.background = []  # (command, process, output file)
        self.failures = []
        self.ran = 0
        self.env = dict(os.environ)
        self.env["PATH"] = tools + ":/usr/sbin:/usr/bin:/sbin:/bin"

    def fail(self, line, what):
        self.failures.append("%s:%d: %s" % (self.path, line, what))

    def local(self, text):
        """The text with each named port replaced by the page's free port."""
        def swap(m):
            port = int(m.group(2))
            if port not in self.ports:
                self.ports[port] = free_port()
            return m.group(1) + str(self.ports[port])
        text = "\n".join(PORT.sub(swap, line) for line in text.split("\n"))
        # Files in /tmp go in the page's own folder.
        text = re.sub(r"(?<![\w.])/tmp/", self.dir + "/", text)
        return text.replace("build/x86_64/", self.tools + "/")

    def missing(self, command):
        word = command.split()[0]
        if "=" in word:  # VAR=value before the program
            word = next((w for w in command.split() if "=" not in w), word)
        if word in PACKAGES and shutil.which(word, path=self.env["PATH"]) is None:
            return "%s is missing: install Debian's %s package (make deps)" % (word, PACKAGES[word])
        return None

    def wait_ready(self, command, proc, out):
        """Until the TCP ports the command listens on answer (or its first line, without one)."""
        listens = [int(p) for p in re.findall(r"(?:--tcp|--modbus|-p)\s+(?:127\.0\.0\.1:)?(\d{4,5})\b", command)]
        deadline = time.time() + 10
        while time.time() < deadline:
            if proc.poll() is not None:
                return False
            if listens:
                try:
                    for port in listens:
                        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    return True
                except OSError:
                    pass
            elif os.path.getsize(out) > 0:
                link = re.search(r"--pty-link\s+(\S+)", command)
                if not link or os.path.lexists(os.path.join(self.dir, link.group(1))):
                    return True
            time.sleep(0.05)
        return False

    def run_block(self, line, kind, args, block):
        if kind == "file":
            with open(os.path.join(self.dir, args), "w") as f:
                f.write(self.local("\n".join(block)) + "\n")
            return
        options = dict(a.split("=", 1) if "=" in a else (a, "") for a in args.split())
        for command in commands(block):
            self.ran += 1
            why = self.missing(command)
            if why:
                self.fail(line, why)
                continue
            local = self.local(command)
            out = os.path.join(self.dir, "out-%d.txt" % self.ran)
            with open(out, "w") as f:
                proc = subprocess.Popen(["bash", "-c", local], cwd=self.dir, env=self.env, stdout=f,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
            if "background" in options:
                self.background.append((line, command, proc, out))
                if not self.wait_ready(local, proc, out):
                    self.fail(line, "`%s` did not come up: %s" % (command, self.tail(out)))
                continue
            status = int(options.get("status", "0"))
            stop = options.get("stop-after")
            try:
                if stop is not None:
                    try:
                        proc.wait(float(stop))
                    except subprocess.TimeoutExpired:
                        os.killpg(proc.pid, signal.SIGINT)
                rc = proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                self.fail(line, "`%s` did not end within 30 s: %s" % (command, self.tail(out)))
                continue
            if rc != status:
                self.fail(line, "`%s` exited %d, not %d: %s" % (command, rc, status, self.tail(out)))

    @staticmethod
    def tail(path):
        with open(path, errors="replace") as f:
            text = f.read().strip()
        return (text[-600:] if text else "(no output)").replace("\n", " | ")

    def finish(self):
        for line, command, proc, out in self.background:
            if proc.poll() is not None:
                self.fail(line, "`%s` ended (status %d) before the page was done: %s"
                          % (command, proc.returncode, self.tail(out)))
                continue
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools", required=True, help="the build tree holding fbpoll, fbsim, fbgate")
    ap.add_argument("pages", nargs="+")
    a = ap.parse_args()
    tools = os.path.abspath(a.tools)
    failures, ran = [], 0
    for path in a.pages:
        with open(path) as f:
            lines = f.read().split("\n")
        page = Page(os.path.relpath(path), tools)
        try:
            for line, marker, block in code_blocks(lines):
                if marker is None:
                    shown = [l for l in block if TOOL_LINE.match(l.strip())]
                    if shown:
                        page.fail(line, "`%s` has no marker (<!-- run --> or <!-- not run: WHY -->)" % shown[0].strip())
                    continue
                kind, args, _ = marker
                if kind == "not run":
                    if not args:
                        page.fail(line, "<!-- not run --> without a reason")
                    continue
                page.run_block(line, kind, args, block)
        finally:
            page.finish()
        failures += page.failures
        ran += page.ran
    for f in failures:
        print(f, file=sys.stderr)
    print("doc_commands: %d commands in %d pages, %d failures" % (ran, len(a.pages), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
