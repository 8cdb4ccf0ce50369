"""Runs the real program in a real window against a real HTTPS site, offline.

    from harness import Session, enter_namespaces
    enter_namespaces()            # re-executes the calling script inside them
    with Session(program, scratch, site_up=True) as s:
        s.site.route("/favicon.svg", status=404)
        s.start_program()
        s.site.wait_for("/entrar")
        print(s.site.requests)     # every request: path, headers, arrival time

Everything happens in private user, network and mount namespaces (as a mapped
root): only loopback exists, a test CA made at start is appended to a copy of
the system bundle that is bind-mounted over /etc/ssl/certs/ca-certificates.crt,
and the site listens on 443 (https) and 80 (http) for the name "localhost".
Xvfb picks a free display itself (-displayfd). A stub `xdg-open` is first on
PATH and records its arguments (Session.opened()).
HOME and the XDG folders point into the scratch folder.
"""
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
from tls_server import QuietHandler, Server, use_tls  # noqa: E402

IN_NAMESPACES = "CORVALTO_TEST_IN_NAMESPACES"


def enter_namespaces(pid=False):
    """Re-executes this script in fresh user, network and mount namespaces.
    With `pid`, also in a PID namespace whose first process is this script:
    whatever the program starts (a relaunched program is not our child) ends
    when the script ends."""
    if os.environ.get(IN_NAMESPACES) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        if pid:
            # Xvfb takes a display whose lock file names a PID that is not
            # running; across PID namespaces that is any other test's Xvfb,
            # whose socket in /tmp/.X11-unix would then be replaced. A socket
            # folder of our own keeps displays apart. (Not a /tmp of our own:
            # the build and the sources may well live under /tmp.)
            os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"], check=True)
        return
    env = dict(os.environ, **{IN_NAMESPACES: "1"})
    argv = ["unshare", "--user", "--map-root-user", "--net", "--mount"]
    if pid:
        argv += ["--pid", "--fork", "--kill-child", "--mount-proc"]
    argv += [sys.executable] + sys.argv
    os.execvpe("unshare", argv, env)


def make_certificates(folder, hosts=()):
    """A test CA and a certificate for localhost (and `hosts`) signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Corvalto Test CA", "-keyout", "ca.key", "-out", "ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "localhost.key", "-out", "localhost.csr")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        names = "".join(f"DNS:{host}," for host in hosts)
        f.write(f"subjectAltName={names}DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "localhost.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "ext.cnf", "-out", "localhost.pem")


def trust_ca(folder):
    """Appends the test CA to the system bundle, for this mount namespace only."""
    bundle = os.path.join(folder, "bundle.crt")
    with open(bundle, "wb") as out:
        for part in ("/etc/ssl/certs/ca-certificates.crt", os.path.join(folder, "ca.pem")):
            with open(part, "rb") as f:
                out.write(f.read())
    subprocess.run(["mount", "--bind", bundle, "/etc/ssl/certs/ca-certificates.crt"], check=True)


def untrust_ca():
    subprocess.run(["umount", "/etc/ssl/certs/ca-certificates.crt"], check=True)


def resolve_to_loopback(folder, hosts):
    """Makes `hosts` resolve to loopback, for this mount namespace only."""
    path = os.path.join(folder, "hosts")
    with open("/etc/hosts") as f, open(path, "w") as out:
        out.write(f.read().rstrip("\n") + "\n")
        for host in hosts:
            out.write(f"127.0.0.1 {host}\n::1 {host}\n")
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)


def descendants(pid):
    """`pid` and every process under it, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def process_name(pid):
    """The process's name (its comm, at most 15 characters)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def environment_of(pid):
    """The environment `pid` was started with (/proc/PID/environ)."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().split(b"\0")
    return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)


# What the program sets for itself and the engine where machine_has_gpu() is false.
GL_SWITCHES = {"GDK_GL": "disable", "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
               "WEBKIT_WEB_RENDER_DEVICE_FILE": "/dev/dri/none"}


def machine_has_gpu():
    """Whether /dev/dri holds a GPU render node this process may open, the
    program's own test for starting the engine with GL."""
    try:
        names = os.listdir("/dev/dri")
    except OSError:
        return False
    return any(n.startswith("renderD") and os.access(f"/dev/dri/{n}", os.R_OK | os.W_OK) for n in names)


class Request:
    def __init__(self, scheme, method, path, headers):
        self.scheme = scheme
        self.method = method
        self.path = path
        self.headers = headers
        self.time = time.monotonic()  # arrival
        self.sent = None  # when the whole answer was handed to the socket

    def __repr__(self):
        return f"{self.method} {self.scheme}:{self.path}"


class Site:
    """The web application's stand-in: logs every request and answers from a
    route table (path without query -> status, content type, body)."""

    def __init__(self, certificates):
        self.requests = []
        self.routes = {}
        self.delays = {}
        self.condition = threading.Condition()
        self.servers = []
        self.certificates = certificates

    def route(self, path, status=200, body="", content_type="text/html; charset=utf-8", delay=0):
        """`delay`: seconds the answer waits before it is sent (a slow server)."""
        self.routes[path] = (status, body.encode() if isinstance(body, str) else body, content_type)
        self.delays[path] = delay

    def start(self, https_ports=(443,)):
        """Serves https on `https_ports` and http on 80."""
        site = self

        class Handler(QuietHandler):
            def handle_any(self):
                scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                request = Request(scheme, self.command, self.path, dict(self.headers.items()))
                with site.condition:
                    site.requests.append(request)
                    site.condition.notify_all()
                status, body, content_type = site.routes.get(self.path.split("?")[0], (404, b"not found", "text/plain"))
                time.sleep(site.delays.get(self.path.split("?")[0], 0))
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)
                request.sent = time.monotonic()

            do_GET = do_POST = do_HEAD = handle_any

        servers = []
        for port in https_ports:
            https = Server(("::", port), Handler, dual_stack=True)
            use_tls(https, os.path.join(self.certificates, "localhost.pem"),
                    os.path.join(self.certificates, "localhost.key"))
            servers.append(https)
        servers.append(Server(("::", 80), Handler, dual_stack=True))
        for server in servers:
            self.servers.append(server)
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()
        self.servers = []

    def find(self, path, scheme="https"):
        with self.condition:
            return [r for r in self.requests if r.path == path and r.scheme == scheme]

    def wait_for(self, path, timeout=15, scheme="https"):
        """The first request for `path` (query included), waiting for it."""
        deadline = time.monotonic() + timeout
        with self.condition:
            while True:
                found = [r for r in self.requests if r.path == path and r.scheme == scheme]
                if found:
                    return found[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no request for {scheme}:{path} within {timeout}s; seen {self.requests}")
                self.condition.wait(left)


XDG_OPEN_STUB = """#!/bin/sh
# Stands in for the default browser: records its arguments, one line a call:
# the number of arguments, then each argument, separated by tabs.
{{ printf '%s' "$#"; for a in "$@"; do printf '\\t%s' "$a"; done; printf '\\n'; }} >> "{opened}"
"""


class Session:
    def __init__(self, program, site_up=True, args=(), hosts=(), https_ports=(443,)):
        """`hosts`: more names that resolve to loopback and that the site's
        certificate carries; `https_ports`: where the site serves https."""
        self.program = program
        self.args = list(args)
        self.site_up = site_up
        self.hosts = tuple(hosts)
        self.https_ports = tuple(https_ports)
        self.scratch = tempfile.mkdtemp(prefix="corvalto-window-")
        self.opened_file = os.path.join(self.scratch, "opened.jsonl")
        self.xvfb = None
        self.process = None
        self.display = None

    def __enter__(self):
        certificates = os.path.join(self.scratch, "certs")
        os.makedirs(certificates)
        make_certificates(certificates, self.hosts)
        trust_ca(certificates)
        if self.hosts:
            resolve_to_loopback(certificates, self.hosts)
        self.site = Site(certificates)
        if self.site_up:
            self.site.start(self.https_ports)
        self._start_xvfb()
        return self

    def __exit__(self, *exc):
        for process in (self.process, self.xvfb):
            if process and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.site.stop()
        untrust_ca()
        if self.hosts:
            subprocess.run(["umount", "/etc/hosts"], check=True)
        if exc[0] is None:
            shutil.rmtree(self.scratch, ignore_errors=True)
        else:
            print(f"scratch folder kept: {self.scratch}", file=sys.stderr)
            for log in ("program.log", "xvfb.log"):
                path = os.path.join(self.scratch, log)
                if os.path.exists(path):
                    print(f"--- {log}\n" + open(path, errors="replace").read()[-4000:], file=sys.stderr)
        return False

    def _start_xvfb(self):
        read, write = os.pipe()
        log = open(os.path.join(self.scratch, "xvfb.log"), "w")
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=log, stderr=log)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise AssertionError("Xvfb did not start")
            number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()

    def environment(self):
        folders = {name: os.path.join(self.scratch, name) for name in ("home", "runtime", "cache", "mesa", "bin")}
        for path in folders.values():
            os.makedirs(path, exist_ok=True)
        os.chmod(folders["runtime"], 0o700)
        stub = os.path.join(folders["bin"], "xdg-open")
        with open(stub, "w") as f:
            f.write(XDG_OPEN_STUB.format(opened=self.opened_file))
        os.chmod(stub, 0o755)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_STATE_HOME")}
        env.update(DISPLAY=self.display, HOME=folders["home"], XDG_RUNTIME_DIR=folders["runtime"],
                   XDG_CACHE_HOME=folders["cache"], MESA_SHADER_CACHE_DIR=folders["mesa"],
                   PATH=folders["bin"] + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        return env

    def start_program(self):
        log = open(os.path.join(self.scratch, "program.log"), "w")
        self.process = subprocess.Popen([self.program, *self.args], env=self.environment(),
                                        stdout=log, stderr=subprocess.STDOUT)
        self.started = time.monotonic()
        return self.process

    def opened(self, expected=0, timeout=5):
        """Every argument list the stub xdg-open was started with; waits up
        to `timeout` seconds for at least `expected` of them."""
        deadline = time.monotonic() + timeout
        while True:
            calls = []
            if os.path.exists(self.opened_file):
                with open(self.opened_file) as f:
                    # A line the stub is still writing is not a call yet.
                    calls = [line.rstrip("\n").split("\t")[1:] for line in f if line.endswith("\n")]
            if len(calls) >= expected or time.monotonic() > deadline:
                return calls
            time.sleep(0.1)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display), check=True,
                       capture_output=True)

    def focus_window(self, title="^Corvalto$"):
        """Gives the program's window the keyboard focus (there is no window
        manager to do it) and returns its X id."""
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", title],
                             env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True,
                             timeout=10, check=True)
        window = out.stdout.split()[0]
        self.xdotool("windowfocus", "--sync", window)
        return window

    def screen_pixels(self):
        """The screen as raw RGB bytes, 1600 x 1000."""
        out = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"],
                             env=dict(os.environ, DISPLAY=self.display), check=True, capture_output=True)
        return out.stdout
