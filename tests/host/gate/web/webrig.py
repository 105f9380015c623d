"""What fbgate's web tests stand on: fbsim and fbgate as processes on free
loopback ports, stopped by their pid, and small HTTP helpers (urllib).

The build tree comes from --build DIR (or FATEKFB_BUILD): it holds fbsim,
fbgate and libfatekfb.so.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

BUILD = os.environ.get("FATEKFB_BUILD", "")


def set_build(path):
    global BUILD
    BUILD = os.path.abspath(path)


def take_option(args, name):
    """Removes `name VALUE` from args and gives VALUE, or None without it."""
    if name not in args:
        return None
    i = args.index(name)
    value = args[i + 1]
    del args[i:i + 2]
    return value


def take_build(args):
    """Takes --build TREE from args (the tests' command line) and uses that tree."""
    build = take_option(args, "--build")
    if build is not None:
        set_build(build)


def tool(name):
    path = os.path.join(BUILD, name)
    if not os.path.exists(path):
        raise RuntimeError("%s is not built in %s" % (name, BUILD))
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Child:
    """A process whose standard output and error are collected as they come."""

    def __init__(self, args, env=None, preexec=None):
        self.args = args
        self.out = []
        self.err = []
        self._lock = threading.Lock()
        # preexec: run in the child before the program (limits, signals).
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                  preexec_fn=preexec)
        self._threads = [threading.Thread(target=self._read, args=(self.p.stdout, self.out), daemon=True),
                         threading.Thread(target=self._read, args=(self.p.stderr, self.err), daemon=True)]
        for t in self._threads:
            t.start()

    def _read(self, stream, into):
        for line in iter(stream.readline, b""):
            with self._lock:
                into.append(line.decode("utf-8", "replace"))

    def wait_line(self, prefix, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            with self._lock:
                for line in self.out:
                    if line.startswith(prefix):
                        return line[len(prefix):].strip()
            if self.p.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("%s: no line starting %r; stderr: %s" % (self.args[0], prefix, self.stderr()))

    def wait_log(self, text, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.stderr():
                return True
            time.sleep(0.02)
        return False

    def stderr(self):
        with self._lock:
            return "".join(self.err)

    def stdout(self):
        with self._lock:
            return "".join(self.out)

    def kill(self, sig=signal.SIGKILL):
        if self.p.poll() is None:
            os.kill(self.p.pid, sig)
        self.p.wait(10)
        self._close()

    def _close(self):
        for t in self._threads:
            t.join(5)
        self.p.stdout.close()
        self.p.stderr.close()

    def stop(self, grace=10):
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(grace)
            except subprocess.TimeoutExpired:
                os.kill(self.p.pid, signal.SIGKILL)
                self.p.wait(10)
        self._close()
        return self.p.returncode


class Fbsim:
    """fbsim on a free TCP port; memory is fbsim's JSON for station 1 (and others)."""

    def __init__(self, memory=None, extra=(), port=0):
        self.dir = tempfile.mkdtemp(prefix="fbsim-")
        self.memory_path = os.path.join(self.dir, "memory.json")
        self.dump_path = os.path.join(self.dir, "dump.json")
        with open(self.memory_path, "w") as f:
            json.dump(memory or {"1": {}}, f)
        self.port = port
        self.extra = list(extra)
        self.child = None
        self.start()

    def start(self):
        self.child = Child([tool("fbsim"), "--tcp", "127.0.0.1:%d" % self.port, "--memory", self.memory_path,
                            "--dump", self.dump_path] + self.extra)
        self.address = self.child.wait_line("tcp ")
        self.port = int(self.address.rsplit(":", 1)[1])

    def stop(self):
        return self.child.stop()

    def dump(self, station="1"):
        with open(self.dump_path) as f:
            return json.load(f)[station]


class Gate:
    """fbgate with --http on a free port (and the build tree's driver)."""

    def __init__(self, args, token=None, env=None, preexec=None):
        e = dict(os.environ if env is None else env)
        e.pop("FBGATE_HTTP_TOKEN", None)
        if token is not None:
            e["FBGATE_HTTP_TOKEN"] = token
        self.child = Child([tool("fbgate"), "--driver", tool("libfatekfb.so")] + list(args), env=e,
                           preexec=preexec)
        self.url = self.child.wait_line("http ").rstrip("/")

    def stop(self):
        return self.child.stop()


def request(url, method="GET", body=None, headers=None, timeout=15):
    """(status, headers, body bytes) of one request; HTTP errors are answers too."""
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def get_json(url, **kw):
    status, _, body = request(url, **kw)
    if status != 200:
        raise RuntimeError("%s: %d %s" % (url, status, body[:200]))
    return json.loads(body)


def wait_for(what, predicate, timeout=10, every=0.05):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        last = predicate()
        if last:
            return last
        time.sleep(every)
    raise AssertionError("%s: not within %.1f s (last: %r)" % (what, timeout, last))


def tag(gate, name):
    return get_json(gate.url + "/api/tags/" + urllib.request.quote(name, safe=""))


class Events:
    """A Server-Sent Events reader of /api/events on a thread of its own."""

    def __init__(self, url):
        self.events = []  # (received time, type, data)
        self._lock = threading.Lock()
        host, port = url.split("//")[1].split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s:%s\r\nAccept: text/event-stream\r\n\r\n"
                           % (host, port)).encode())
        self.head = b""
        self._stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        buf = b""
        f = self.sock.makefile("rb")
        # headers
        while True:
            line = f.readline()
            if not line or line in (b"\r\n", b"\n"):
                break
            self.head += line
        kind, data = None, None
        # chunked: size lines and data lines come mixed; events are framed by blank lines
        while not self._stop:
            line = f.readline()
            if not line:
                break
            line = line.rstrip(b"\r\n")
            if line.startswith(b"event: "):
                kind = line[7:].decode()
            elif line.startswith(b"data: "):
                data = line[6:].decode()
                with self._lock:
                    self.events.append((time.time(), kind, json.loads(data)))
            buf = b""

    def of(self, kind):
        with self._lock:
            return [e for e in self.events if e[1] == kind]

    def close(self):
        self._stop = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# The page's browser: Debian's chromium and chromedriver through selenium,
# found on PATH or named by CHROMIUM and CHROMEDRIVER.
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:  # said by require_browser, not as an empty failure
    webdriver = None
    Service = By = None

CHROMIUM = os.environ.get("CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver") or "/usr/bin/chromedriver"


def require_browser():
    """Raises with the Debian packages to install when the browser is missing."""
    missing = [p for p, path in (("chromium", CHROMIUM), ("chromium-driver", CHROMEDRIVER))
               if not os.path.exists(path)]
    if webdriver is None:
        missing.append("python3-selenium")
    if missing:
        raise RuntimeError("missing package(s) %s: make deps" % ", ".join(missing))


def browser(user_dir, extra_args=()):
    """Headless chromium with a profile of its own in user_dir."""
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    for a in ["--headless=new", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
              "--disable-sync", "--no-first-run", "--user-data-dir=" + user_dir, "--hide-scrollbars",
              *extra_args]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER, port=free_port()), options=o)
