#!/usr/bin/env python3
"""The page commands and the whole update flow with the real program.

    update_flow.py --apps DIR --key DIR CASE

DIR/corvalto-e2e-1.0.3 and DIR/corvalto-e2e-1.0.4 are the application folders
of the same code built as 1.0.3 and 1.0.4 for the Site host "localhost", both trusting the update key
whose pair is in --key. Each CASE is one CTest test (CMakeLists.txt beside this).

The site's pages run a list of calls through `window.corvalto.invoke` and
report each outcome to the site (GET /report?...); the test reads the site's
request log. A "gate" in the list makes the page wait until the test opens it,
so that the test can change what the site serves between two calls. Everything
runs in private user, network, mount and PID namespaces (harness.py), so the
program that an update starts is stopped with the rest.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))
from harness import Session, enter_namespaces  # noqa: E402
import release  # noqa: E402

FAVICON = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"/>'
MANIFEST = "/desktop/" + release.MANIFEST
PACKAGE = "/desktop/" + release.PACKAGE
APP_NAME = release.APP_NAME

# Every page of the test site runs CALLS in order and reports each outcome.
# WHO names the reporting page (a frame reports under its own address).
PAGE = """<!doctype html><meta charset="utf-8"><title>Entrar</title><body><script>
const WHO = location.protocol + "//" + location.host + location.pathname + location.search;
const CALLS = %(calls)s;
const FRAMES = %(frames)s;
const THEN = %(then)s;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
function report(i, ok, value) {
  const query = new URLSearchParams({ who: WHO, i, ok, type: typeof value, value: JSON.stringify(value) });
  return fetch("/report?" + query).catch(() => {});
}
(async () => {
  for (let i = 0; i < CALLS.length; i++) {
    const call = CALLS[i];
    if (call.gate !== undefined) {
      while ((await fetch("/gate/" + call.gate).catch(() => ({ status: 0 }))).status !== 200) await sleep(100);
      continue;
    }
    try { await report(i, "1", await window.corvalto.invoke(call.invoke, call.args)); }
    catch (e) { await report(i, "0", e); }
  }
  if (parent !== window) { parent.postMessage("done", "*"); return; }
  let left = FRAMES.length;
  addEventListener("message", () => { if (--left === 0 && THEN) location.href = THEN; });
  for (const frame of FRAMES) {
    const element = document.createElement("iframe");
    if (frame.sandbox !== undefined) element.setAttribute("sandbox", frame.sandbox);
    element.src = frame.src;
    document.body.append(element);
  }
  if (!FRAMES.length && THEN) location.href = THEN;
})();
</script>"""


def page(calls, frames=(), then=None):
    return PAGE % {"calls": json.dumps(list(calls)), "frames": json.dumps(list(frames)), "then": json.dumps(then)}


def invoke(command, args=None):
    return {"invoke": command, "args": {} if args is None else args}


def gate(number):
    return {"gate": number}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def refused(name):
    return (False, "Command " + name + " not allowed by ACL")


class Reports:
    """The outcomes the pages reported to the site."""

    def arrival(self, who, i, since=0):
        """When the report of call `i` on page `who` reached the site."""
        with self.site.condition:
            requests = self.site.requests[since:]
        for request in requests:
            parsed = self._parse(request)
            if parsed and parsed[0] == who and parsed[1] == i:
                return request.time
        raise AssertionError(f"no report of call {i} from {who}")

    def __init__(self, site):
        self.site = site

    def _parse(self, request):
        if not request.path.startswith("/report?"):
            return None
        q = dict(urllib.parse.parse_qsl(request.path.split("?", 1)[1], keep_blank_values=True))
        value = json.loads(q["value"]) if q.get("value", "") != "" else None
        check(q["ok"] == "1" or q["type"] == "string", f"a rejection is a bare string: {q}")
        return q["who"], int(q["i"]), (q["ok"] == "1", value)

    def mark(self):
        with self.site.condition:
            return len(self.site.requests)

    def all(self, since=0):
        with self.site.condition:
            requests = self.site.requests[since:]
        return [r for r in map(self._parse, requests) if r]

    def wait(self, who, i, since=0, timeout=30):
        """The outcome of call `i` on page `who`, reported after request `since`."""
        deadline = time.monotonic() + timeout
        with self.site.condition:
            while True:
                for r in map(self._parse, self.site.requests[since:]):
                    if r and r[0] == who and r[1] == i:
                        return r[2]
                left = deadline - time.monotonic()
                check(left > 0, f"no report of call {i} from {who} within {timeout}s; got {self.all()}")
                self.site.condition.wait(left)

    def expect(self, who, expected, since=0, timeout=30):
        """`expected`: call index -> (resolved?, value)."""
        for i, outcome in expected.items():
            got = self.wait(who, i, since, timeout)
            check(got == outcome, f"{who} call {i}: expected {outcome!r}, got {got!r}")


def manifest(version, url, signature="c2lnbmF0dXJl"):
    return release.manifest_text(release.manifest(version, url, signature, notes="Novidades"))


# What only the updater uses: loaded by the first update command, never at start.
UPDATER_LIBRARIES = ("corvalto-updater.so", "libcurl.so", "libarchive.so", "libsodium.so", "libplist-2.0.so")


def updater_libraries_mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        names = {os.path.basename(line.split()[5]) for line in f if len(line.split()) > 5}
    return sorted(name for name in names if name.startswith(UPDATER_LIBRARIES))


def start_site_pages(s, entrar):
    s.site.route("/favicon.svg", body=FAVICON, content_type="image/svg+xml")
    s.site.route("/entrar", body=entrar)


# --- cases ------------------------------------------------------------------

def version_and_command_names(options):
    names = ["Versao_app", "versao_app ", "versao", "comando_inventado", "plugin:updater|check",
             "plugin:updater|download_and_install", "plugin:window|internal_toggle_maximize"]
    calls = [invoke("versao_app"), invoke("versao_app", {"x": 1, "nested": {"a": [1, None]}}), invoke("versao_app")]
    calls += [invoke(name) for name in names]
    with Session(options.program("1.0.3")) as s:
        start_site_pages(s, page(calls))
        s.start_program()
        expected = {i: (True, "1.0.3") for i in range(3)}
        expected.update({3 + k: refused(name) for k, name in enumerate(names)})
        Reports(s.site).expect("https://localhost/entrar", expected)
        mapped = updater_libraries_mapped(s.process.pid)
        check(not mapped, f"no update command ran, yet the window maps {mapped}")


def refused_origins(options):
    calls = [invoke("versao_app"), invoke("verificar_atualizacao"), invoke("instalar_atualizacao")]
    frames = [
        {"src": "https://localhost/frame"},  # same origin as the page: may call
        {"src": "https://localhost:8443/frame"},  # another origin, same host
        {"src": "https://corvalto.localhost/frame"},  # a subdomain of the Site host
        {"src": "https://localhost/frame?sandboxed", "sandbox": "allow-scripts"},  # an opaque origin
    ]
    with Session(options.program("1.0.3"), hosts=["corvalto.localhost"], https_ports=(443, 8443)) as s:
        start_site_pages(s, page(calls, frames, then="http://localhost/plain"))
        s.site.route("/frame", body=page(calls))
        s.site.route("/plain", body=page(calls))
        s.site.route(MANIFEST, body=manifest("1.0.3", "https://localhost" + PACKAGE), content_type="application/json")
        s.start_program()
        reports = Reports(s.site)
        allowed = {0: (True, "1.0.3"), 1: (True, None), 2: (True, None)}
        reports.expect("https://localhost/entrar", allowed)
        reports.expect("https://localhost/frame", allowed)
        for who in ("https://localhost:8443/frame", "https://corvalto.localhost/frame",
                    "https://localhost/frame?sandboxed"):
            reports.expect(who, {i: refused(call["invoke"]) for i, call in enumerate(calls)})
        # The page's move to the site's plain http address goes out as https:
        # no page of the site is ever shown over http.
        reports.expect("https://localhost/plain", allowed)
        check(not s.site.find("/plain", scheme="http"), "nothing went over plain http")
        check(not s.site.find(PACKAGE), "nothing was downloaded")
        check(not s.opened(), f"nothing opened outside: {s.opened()}")


def update_check(options):
    calls = [invoke("verificar_atualizacao"), gate(1),
             invoke("verificar_atualizacao", {"ignored": True}), gate(2),
             invoke("verificar_atualizacao"), gate(3),
             invoke("instalar_atualizacao")]
    url = "https://localhost" + PACKAGE
    with Session(options.program("1.0.3")) as s:
        start_site_pages(s, page(calls))
        s.site.route(MANIFEST, body=manifest("1.0.3", url), content_type="application/json")
        s.start_program()
        reports = Reports(s.site)
        who = "https://localhost/entrar"
        reports.expect(who, {0: (True, None)})
        check("corvalto-updater.so" in updater_libraries_mapped(s.process.pid), "the check loaded the updater")

        s.site.route(MANIFEST, body=manifest("1.0.4", url), content_type="application/json")
        s.site.route("/gate/1", body="open")
        reports.expect(who, {2: (True, "1.0.4")})

        s.site.route(MANIFEST, status=404, body="not found")
        s.site.route("/gate/2", body="open")
        reports.expect(who, {4: (False, "Could not fetch a valid release JSON from the remote")})

        # Nothing newer: the install answers null and downloads nothing.
        s.site.route(MANIFEST, body=manifest("1.0.3", url), content_type="application/json")
        s.site.route("/gate/3", body="open")
        reports.expect(who, {6: (True, None)})
        check(not s.site.find(PACKAGE), "nothing was downloaded")


def tree(folder):
    """Every file and folder under `folder`: relative path -> bytes (None for a
    folder, the target for a symbolic link)."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            out[os.path.relpath(os.path.join(root, name), folder)] = None
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                out[os.path.relpath(path, folder)] = ("link", os.readlink(path))
                continue
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def started_programs(executable):
    """The processes, in this PID namespace, that run `executable`: a program
    that an update started is nobody's child but ours, as the namespace's first
    process, so it is found by its command line."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv and argv[0] == os.fsencode(executable):
            found.append((int(entry), argv))
    return found


def shared_prefix(work, app_source):
    """A shared prefix as `cmake --install --prefix PREFIX` leaves it, among
    another program's files: the application folder PREFIX/lib/corvalto (a
    copy of `app_source`), the command PREFIX/bin/corvalto linking to it.
    Gives the prefix and the other program's files (path -> bytes)."""
    prefix = os.path.join(work, "usr", "local")
    shutil.copytree(app_source, os.path.join(prefix, "lib", "corvalto"))
    os.makedirs(os.path.join(prefix, "bin"))
    os.symlink("../lib/corvalto/corvalto", os.path.join(prefix, "bin", "corvalto"))
    others = {os.path.join("bin", "other-tool"): b"#!/bin/sh\necho other\n",
              os.path.join("share", "doc", "keep", "README"): b"another program's file\n"}
    for name, data in others.items():
        os.makedirs(os.path.dirname(os.path.join(prefix, name)), exist_ok=True)
        with open(os.path.join(prefix, name), "wb") as f:
            f.write(data)
    return prefix, others


# The application folder of every build, and where an installation keeps
# its working folders (the temporary directory or beside the folder).
APP_FILES = {"Info.plist", "corvalto", "corvalto-supervisor", "corvalto-swap", "corvalto-updater.so"}
WORKING_PREFIXES = (".corvalto-backup-", ".corvalto-staging-")


def working_folders(*folders):
    return sorted(os.path.join(folder, name) for folder in folders if os.path.isdir(folder)
                  for name in os.listdir(folder) if name.startswith(WORKING_PREFIXES))


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        check(time.monotonic() < deadline, f"{what} within {timeout}s")
        time.sleep(0.02)
    return time.monotonic()


def processes_running(path):
    """The processes that run `path`, directly or as a script's interpreter
    (a zombie has no command line and is not counted)."""
    return [(pid, argv) for pid, argv in all_processes() if os.fsencode(path) in argv[:2]]


def all_processes():
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv:
            yield int(entry), argv


def supervisor_lines(session):
    """What the update's supervisor said (its standard error is the first program's)."""
    with open(os.path.join(session.scratch, "program.log"), errors="replace") as f:
        return [line.rstrip("\n") for line in f if line.startswith("corvalto-supervisor:")]


def private_temporary_directory(work):
    """A temporary directory of the test's own for the programs it starts, on
    the file system of the application folder: the working folders show there."""
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp)
    os.environ["TMPDIR"] = tmp
    return tmp


def update_install(options):
    work = tempfile.mkdtemp(prefix="corvalto-e2e-")
    try:
        run_update_install(options, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_update_install(options, work):
    # 1.0.3 installed in a shared prefix, started through its command link.
    prefix, others = shared_prefix(work, options.program_dir("1.0.3"))
    app = os.path.join(prefix, "lib", "corvalto")
    tmp = private_temporary_directory(work)
    old_prefix = tree(prefix)
    new_tree = tree(options.program_dir("1.0.4"))
    check(set(new_tree) == APP_FILES, f"the 1.0.4 application folder: {sorted(new_tree)}")

    # The release of 1.0.4 as it would be published, and the same package
    # signed with another key.
    published = os.path.join(work, "release")
    url = "https://localhost" + PACKAGE
    signature = release.make(options.program_dir("1.0.4"), published, options.secret_key, "1.0.4", url,
                             notes="Novidades")["platforms"][release.PLATFORM]["signature"]
    with open(os.path.join(published, release.PACKAGE), "rb") as f:
        package_bytes = f.read()
    with open(os.path.join(published, release.MANIFEST)) as f:
        published_manifest = f.read()
    other = os.path.join(work, "other")
    os.makedirs(other)
    subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(other, "other.pub"), "-s",
                    os.path.join(other, "other.key")], stdin=subprocess.DEVNULL, check=True, capture_output=True)
    shutil.copy(os.path.join(published, release.PACKAGE), other)
    other_signature = release.sign(os.path.join(other, release.PACKAGE), os.path.join(other, "other.key"), "1.0.4")

    calls = [invoke("instalar_atualizacao"), gate(1), invoke("instalar_atualizacao"), gate(2),
             invoke("instalar_atualizacao"), invoke("versao_app")]
    who = "https://localhost/entrar"
    with Session(os.path.join(prefix, "bin", "corvalto"), args=["--an-argument"]) as s:
        start_site_pages(s, page(calls))
        s.site.route(MANIFEST, body=manifest("1.0.4", "https://localhost/desktop/missing.tar.gz", signature),
                     content_type="application/json")
        s.site.route(PACKAGE, body=package_bytes, content_type="application/gzip")
        s.start_program()
        reports = Reports(s.site)

        def unchanged(what):
            check(tree(prefix) == old_prefix, f"the prefix is unchanged after {what}")

        reports.expect(who, {0: (False, "`Download request failed with status: 404 Not Found`")})
        unchanged("a missing package")

        s.site.route(MANIFEST, body=manifest("1.0.4", url, other_signature), content_type="application/json")
        s.site.route("/gate/1", body="open")
        reports.expect(who, {2: (False, "The signature was created with a different key than the one provided")})
        unchanged("a package signed with another key")

        # The good release. The next start of the program gets a page that
        # only asks for the version.
        s.site.route(MANIFEST, body=published_manifest, content_type="application/json")
        before_restart = reports.mark()
        s.site.route("/entrar", body=page([invoke("versao_app")]))
        s.site.route("/gate/2", body="open")
        try:
            status = s.process.wait(60)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end after the installation; reports: {reports.all()}")
        ended = time.monotonic()
        check(status == 0, f"the updated program ended with status {status}")

        reports.expect(who, {0: (True, "1.0.4")}, since=before_restart, timeout=40)
        page_shown = reports.arrival(who, 0, before_restart)
        # The new version reported a healthy start: its supervisor removes the
        # previous version's folder and ends.
        supervisor = os.path.join(app, "corvalto-supervisor")
        gone = wait_until(lambda: not working_folders(tmp, os.path.dirname(app)), 30,
                          "the previous version's folder is removed")
        wait_until(lambda: not [p for p, argv in all_processes() if argv[0].endswith(b"/corvalto-supervisor")], 10,
                   f"the supervisor ends ({supervisor})")
        print(f"figures: program ended -> 1.0.4's page {page_shown - ended:.2f} s, "
              f"previous folder gone {gone - ended:.2f} s")
        for line in supervisor_lines(s):
            print(line)
        late = [r for r in reports.all(before_restart) if r[1] in (4, 5)]
        check(not late, f"the installing page got no answer: {late}")
        check(len(s.site.find(PACKAGE)) == 2, "the package was downloaded once per attempt that reached it")

        # The update log in the user's state folder: a line for each step of each attempt.
        with open(os.path.join(s.scratch, "home", ".local", "state", "corvalto", "update.log")) as f:
            lines = f.read().splitlines()
        print("figures: the update log:", *lines, sep="\n")
        logged = [dict(field.split("=", 1) for field in line.split("\t")) for line in lines]
        size = str(len(package_bytes))
        expected = [("check", "-", "ok"), ("download", "0", "`Download request failed with status: 404 Not Found`"),
                    ("check", "-", "ok"), ("download", size, "ok"),
                    ("verify", size, "The signature was created with a different key than the one provided"),
                    ("check", "-", "ok"), ("download", size, "ok"), ("verify", size, "ok"), ("install", size, "ok"),
                    ("relaunch", "-", "ok"), ("health", "-", "ok")]
        check([(e["step"], e["bytes"], e.get("error", e.get("result"))) for e in logged] == expected
              and all(e["from"] == "1.0.3" and e["to"] == "1.0.4" for e in logged),
              f"the update log tells each step: {logged}")

        # Only the application folder changed.
        check(tree(app) == new_tree, "the application folder now holds the 1.0.4 build")
        expected_prefix = {name: data for name, data in old_prefix.items() if not name.startswith("lib/corvalto/")}
        expected_prefix.update({os.path.join("lib", "corvalto", name): data for name, data in new_tree.items()})
        check(tree(prefix) == expected_prefix, f"the rest of the prefix is untouched: {sorted(tree(prefix))}")
        for name, data in others.items():
            with open(os.path.join(prefix, name), "rb") as f:
                check(f.read() == data, f"{name} is intact")

        # The new instance runs the installed executable with the same arguments.
        executable = os.path.join(app, "corvalto")
        started = started_programs(executable)
        check([argv for _, argv in started] == [[os.fsencode(executable), b"--an-argument"]],
              f"one new instance, with the same arguments: {started}")
        pid = started[0][0]
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)


# A signed 1.0.4 whose program does not start: the supervisor puts 1.0.3 back
# and starts it, and the page then refuses 1.0.4.
#   case: (what the release's program does after noting when it started,
#          the reason the record gives)
BROKEN_STARTS = {
    "rollback_after_abort": ("os.abort()", "killed by SIGABRT"),
    "rollback_after_hang": ("time.sleep(3600)", "did not report a healthy start within"),
}
BROKEN_PROGRAM = """#!/usr/bin/python3
import os, time
with open({stamp!r}, "w") as f:
    f.write(repr(time.monotonic()))
{then}
"""
HEALTH_DEADLINE = 10  # seconds, as tests/e2e/CMakeLists.txt builds the e2e programs


def broken_start(options, case):
    work = tempfile.mkdtemp(prefix="corvalto-e2e-")
    try:
        run_broken_start(options, work, case, *BROKEN_STARTS[case])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_broken_start(options, work, case, then, reason):
    prefix, _ = shared_prefix(work, options.program_dir("1.0.3"))
    app = os.path.join(prefix, "lib", "corvalto")
    program = os.path.join(app, "corvalto")
    tmp = private_temporary_directory(work)
    before = tree(prefix)
    modes = {name: os.lstat(os.path.join(app, name)).st_mode for name in os.listdir(app)}

    source = os.path.join(work, "source")
    shutil.copytree(options.program_dir("1.0.4"), source)
    stamp = os.path.join(work, "started")
    with open(os.path.join(source, "corvalto"), "w") as f:
        f.write(BROKEN_PROGRAM.format(stamp=stamp, then=then))
    published = os.path.join(work, "release")
    release.make(source, published, options.secret_key, "1.0.4", "https://localhost" + PACKAGE)
    with open(os.path.join(published, release.PACKAGE), "rb") as f:
        package_bytes = f.read()
    with open(os.path.join(published, release.MANIFEST)) as f:
        published_manifest = f.read()

    who = "https://localhost/entrar"
    refusal = "Version 1.0.4 did not start after an earlier update and is not installed again."
    with Session(os.path.join(prefix, "bin", "corvalto"), args=["--an-argument"]) as s:
        start_site_pages(s, page([gate(1), invoke("instalar_atualizacao")]))
        s.site.route(MANIFEST, body=published_manifest, content_type="application/json")
        s.site.route(PACKAGE, body=package_bytes, content_type="application/gzip")
        s.start_program()
        s.site.wait_for("/gate/1", timeout=30)
        # The previous version, once back, asks for everything again.
        reports = Reports(s.site)
        before_restart = reports.mark()
        s.site.route("/entrar", body=page([invoke("versao_app"), invoke("verificar_atualizacao"),
                                           invoke("instalar_atualizacao")]))
        s.site.route("/gate/1", body="open")
        status = s.process.wait(60)
        check(status == 0, f"the program that installed 1.0.4 ended with status {status}")

        reports.expect(who, {0: (True, "1.0.3"), 1: (True, "1.0.4"), 2: (False, refusal)}, since=before_restart,
                       timeout=HEALTH_DEADLINE + 60)
        back = reports.arrival(who, 0, before_restart)
        with open(stamp) as f:
            started = float(f.read())
        failed = started + (HEALTH_DEADLINE if "sleep" in then else 0)
        print(f"figures: {case}: 1.0.3's page {back - failed:.2f} s after 1.0.4 failed "
              f"(deadline {HEALTH_DEADLINE} s; target under {HEALTH_DEADLINE + 10} s)")
        for line in supervisor_lines(s):
            print(line)
        check(back - failed < HEALTH_DEADLINE + 10, "the previous version is back within the deadline and 10 s")

        # 1.0.3 runs from its own folder, byte for byte as before, with the
        # same arguments; nothing of 1.0.4 is left, running or on disk.
        check(tree(prefix) == before, f"the prefix is as before: {sorted(set(tree(prefix)) ^ set(before))}")
        check({name: os.lstat(os.path.join(app, name)).st_mode for name in os.listdir(app)} == modes,
              "the application folder's modes are as before")
        check(not working_folders(tmp, os.path.dirname(app)), f"nothing left: {working_folders(tmp, os.path.dirname(app))}")
        running = processes_running(program)
        check([argv for _, argv in running] == [[os.fsencode(program), b"--an-argument"]],
              f"1.0.3 alone runs, with the same arguments: {running}")
        check(s.site.find(PACKAGE) and len(s.site.find(PACKAGE)) == 1, "the refused 1.0.4 was not downloaded again")
        record = os.path.join(s.scratch, "home", ".local", "state", "corvalto", "failed-release")
        with open(record) as f:
            version, why = f.read().split("\n")[:2]
        check(version == "1.0.4" and reason in why, f"the failed version is recorded with why: {version!r} {why!r}")
        # The supervisor's steps in the update log: the failed start, then the rollback.
        with open(os.path.join(os.path.dirname(record), "update.log")) as f:
            lines = f.read().splitlines()
        print("figures: the update log:", *lines, sep="\n")
        logged = [dict(field.split("=", 1) for field in line.split("\t")) for line in lines]
        supervised = [(e["step"], e["from"], e["to"], e.get("error", e.get("result"))) for e in logged
                      if e["step"] in ("health", "rollback")]
        check(len(supervised) == 2 and supervised[0][:3] == ("health", "1.0.3", "1.0.4") and reason in supervised[0][3]
              and supervised[1] == ("rollback", "1.0.3", "1.0.4", "ok"),
              f"the update log tells the failed start and the rollback: {supervised}")
        os.kill(running[0][0], signal.SIGTERM)
        os.waitpid(running[0][0], 0)


def rollback_after_abort(options):
    broken_start(options, "rollback_after_abort")


def rollback_after_hang(options):
    broken_start(options, "rollback_after_hang")


# What an installation refuses, each with the real program and a real signed
# release: the program and everything around it stay as they were, and the
# page is told why.
#   name: (how the program is installed, how the release is broken, the text)
REFUSED_INSTALLS = {
    # The program laid out loose in a shared prefix, with no identity file:
    # the prefix is not an application folder.
    "loose_in_prefix": ("loose", None, "is not an application folder"),
    # A release whose program is missing.
    "no_executable": ("folder", "corvalto", "corvalto"),
}


def refused_installs(options):
    for name, (layout, removed, text) in REFUSED_INSTALLS.items():
        work = tempfile.mkdtemp(prefix="corvalto-e2e-")
        try:
            run_refused_install(options, work, name, layout, removed, text)
        finally:
            shutil.rmtree(work, ignore_errors=True)


def run_refused_install(options, work, name, layout, removed, text):
    if layout == "loose":
        # The program and its modules straight in the prefix, as a build tree
        # or a careless copy has them.
        prefix, _ = shared_prefix(work, options.program_dir("1.0.3"))
        shutil.rmtree(os.path.join(prefix, "lib"))
        os.unlink(os.path.join(prefix, "bin", "corvalto"))
        for entry in os.listdir(options.program_dir("1.0.3")):
            if entry != "Info.plist":
                shutil.copy2(os.path.join(options.program_dir("1.0.3"), entry), os.path.join(prefix, entry))
        program = os.path.join(prefix, "corvalto")
    else:
        prefix, _ = shared_prefix(work, options.program_dir("1.0.3"))
        program = os.path.join(prefix, "bin", "corvalto")
    before = tree(prefix)

    source = os.path.join(work, "source")
    shutil.copytree(options.program_dir("1.0.4"), source)
    if removed:
        os.rename(os.path.join(source, removed), os.path.join(source, removed + "-renamed"))
    published = os.path.join(work, "release")
    release.make(source, published, options.secret_key, "1.0.4", "https://localhost" + PACKAGE)
    with open(os.path.join(published, release.PACKAGE), "rb") as f:
        package_bytes = f.read()
    with open(os.path.join(published, release.MANIFEST)) as f:
        published_manifest = f.read()

    who = "https://localhost/entrar"
    with Session(program) as s:
        start_site_pages(s, page([invoke("instalar_atualizacao"), invoke("versao_app")]))
        s.site.route(MANIFEST, body=published_manifest, content_type="application/json")
        s.site.route(PACKAGE, body=package_bytes, content_type="application/gzip")
        s.start_program()
        reports = Reports(s.site)
        ok, message = reports.wait(who, 0)
        check(not ok and text in message, f"{name}: refused with a text naming why: {message!r}")
        reports.expect(who, {1: (True, "1.0.3")})
        check(s.process.poll() is None, f"{name}: the program keeps running")
        check(tree(prefix) == before, f"{name}: nothing changed: {sorted(set(tree(prefix)) ^ set(before))}")


CASES = {f.__name__: f for f in (version_and_command_names, refused_origins, update_check, update_install,
                                 rollback_after_abort, rollback_after_hang, refused_installs)}


class Options:
    def __init__(self, apps, key):
        self.apps = apps
        self.secret_key = os.path.join(key, "update.key")

    def program_dir(self, version):
        """The application folder of `version`, as the build lays it out."""
        return os.path.join(self.apps, f"corvalto-e2e-{version}")

    def program(self, version):
        return os.path.join(self.program_dir(version), "corvalto")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--apps", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    enter_namespaces(pid=True)
    CASES[args.case](Options(os.path.abspath(args.apps), os.path.abspath(args.key)))
    print(f"{args.case}: ok")


if __name__ == "__main__":
    main()
