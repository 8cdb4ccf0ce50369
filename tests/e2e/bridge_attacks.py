#!/usr/bin/env python3
"""Hostile pages against the page bridge, with the real program.

    bridge_attacks.py --program-dir DIR CASE
    bridge_attacks.py --program-dir DIR --measure

DIR holds the program built for the Site host "localhost" (corvalto-e2e-1.0.3).
Each CASE is one CTest test (CMakeLists.txt beside this). The site serves
pages that attack the bridge and report what they got to the site
(GET /report?name=...&value=JSON); the test reads the site's request log.
--measure runs the oversized call with a 100 MB argument and 400 update
checks, and prints the program's memory, the time to the refusal and its
thread count (figures, not tests).

Everything runs in private user, network, mount and PID namespaces
(tests/shell/harness.py).
"""
import argparse
import json
import os
import shutil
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
SITE = "https://localhost"

OVERSIZED = "the page bridge refused a call larger than 8 KiB"
INSTALLING = "An update is already being installed"
QUEUE_FULL = "Too many update requests are waiting; try again later"
WORKERS = 3  # the update commands' worker threads


def refused(name):
    return [False, "Command " + name + " not allowed by ACL"]


# A page runs SCRIPT (the body of an async function) with these helpers:
# call() settles to [resolved?, value]; report() sends a named value to the
# site; gate() waits until the test serves /gate/NAME.
PAGE = """<!doctype html><meta charset="utf-8"><title>Corvalto</title><body>%(body)s<script>
// Addresses from the origin: fetch() refuses one that carries user information.
const report = (name, value) =>
  fetch(location.origin + "/report?" + new URLSearchParams({ name, value: JSON.stringify(value) })).catch(() => {});
const call = (command, args) => window.corvalto.invoke(command, args).then((v) => [true, v], (e) => [false, e]);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const gate = async (name) => {
  while ((await fetch(location.origin + "/gate/" + name).catch(() => ({ status: 0 }))).status !== 200) await sleep(50);
};
(async () => { %(script)s })().catch((e) => report("script-error", String(e)));
</script>"""


def page(script, body=""):
    return PAGE % {"script": script, "body": body}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Reports:
    def __init__(self, site):
        self.site = site

    def _all(self):
        out = {}
        for request in self.site.requests:
            if request.path.startswith("/report?"):
                query = dict(urllib.parse.parse_qsl(request.path.split("?", 1)[1], keep_blank_values=True))
                out.setdefault(query["name"], json.loads(query["value"]))
        return out

    def wait(self, name, timeout=60):
        deadline = time.monotonic() + timeout
        with self.site.condition:
            while True:
                found = self._all()
                check("script-error" not in found, f"a page script failed: {found.get('script-error')}")
                if name in found:
                    return found[name]
                left = deadline - time.monotonic()
                check(left > 0, f"no report {name!r} within {timeout}s; got {found}")
                self.site.condition.wait(left)

    def expect(self, expected, timeout=60):
        for name, value in expected.items():
            got = self.wait(name, timeout)
            check(got == value, f"{name}: expected {value!r}, got {got!r}")


def start_site(s, entrar):
    s.site.route("/favicon.svg", body=FAVICON, content_type="image/svg+xml")
    s.site.route("/entrar", body=entrar)


def manifest(version, url):
    return release.manifest_text(release.manifest(version, url, "c2lnbmF0dXJl", notes="Novidades"))


def status(pid):
    """The program's /proc status fields (VmRSS, VmHWM in kB; Threads)."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = int(value.split()[0]) if value.split() and value.split()[0].isdigit() else value.strip()
    return fields


# --- cases ------------------------------------------------------------------

# Calls too large to carry, from a frame the policy refuses (another origin)
# and from the site itself; each page's next call is still answered. A
# request made by hand that the relay will not read gets nothing and stops
# nothing.
OVERSIZED_SCRIPT = """
  const who = location.port === "8443" ? "frame" : "site";
  const big = new Array(%(elements)d).fill(0);
  await gate("go");
  const started = performance.now();
  const answer = await call("versao_app", big);
  const ms = performance.now() - started;
  report(who + ":big-array", answer);
  report(who + ":ms", ms);
  report(who + ":after", await call("versao_app"));
  if (who === "frame") return;
  report("site:long-text", await call("versao_app", { x: "a".repeat(9000) }));
  report("site:long-name", await call("a".repeat(9000)));
  report("site:fits", await call("versao_app", { x: "a".repeat(6000) }));
  document.dispatchEvent(new CustomEvent("corvalto:bridge-request",
    { detail: JSON.stringify({ id: 1e9, command: "versao_app", args: "[" + "0,".repeat(5e6) + "0]" }) }));
  report("site:after-forged", await call("versao_app"));
"""


def oversized_session(s, elements):
    frame = page(OVERSIZED_SCRIPT % {"elements": elements})
    start_site(s, page(OVERSIZED_SCRIPT % {"elements": elements},
                       body='<iframe src="https://localhost:8443/frame"></iframe>'))
    s.site.route("/frame", body=frame)
    s.start_program()
    # Both pages have made their big argument and wait at the gate.
    deadline = time.monotonic() + 60
    while len({r.headers.get("Host") for r in s.site.find("/gate/go")}) < 2:
        check(time.monotonic() < deadline, "the pages did not reach the gate")
        time.sleep(0.05)


def oversized_calls(options):
    with Session(options.program, https_ports=(443, 8443)) as s:
        oversized_session(s, elements=5_000_000)
        s.site.route("/gate/go", body="open")
        reports = Reports(s.site)
        reports.expect({
            "frame:big-array": [False, OVERSIZED],
            "frame:after": refused("versao_app"),
            "site:big-array": [False, OVERSIZED],
            "site:after": [True, "1.0.3"],
            "site:long-text": [False, OVERSIZED],
            "site:long-name": [False, OVERSIZED],
            "site:fits": [True, "1.0.3"],
            "site:after-forged": [True, "1.0.3"],
        })


def shadowed_dom_names(options):
    # Named elements shadow what `document` offers, in every script world.
    body = ('<img name="dispatchEvent"><img name="addEventListener"><form name="createEvent"></form>'
            '<img name="defaultView"><iframe name="JSON" srcdoc="x"></iframe>')
    script = """
      report("shadowed", typeof document.dispatchEvent);
      report("versao", await call("versao_app"));
      report("check", await call("verificar_atualizacao"));
      report("refused", await call("plugin:updater|check"));
    """
    with Session(options.program) as s:
        start_site(s, page(script, body))
        s.site.route(MANIFEST, body=manifest("1.0.3", SITE + "/desktop/" + release.PACKAGE),
                     content_type="application/json")
        s.start_program()
        Reports(s.site).expect({
            "shadowed": "object",
            "versao": [True, "1.0.3"],
            "check": [True, None],
            "refused": refused("plugin:updater|check"),
        })


def user_information_in_address(options):
    # The page's own address keeps no user information; the window's does.
    script = """
      const framed = new Promise((done) => addEventListener("message", done));
      await report(location.pathname + ":versao", await call("versao_app"));
      if (parent !== window) parent.postMessage("done", "*");
      if (location.pathname !== "/entrar") return;
      await framed;
      location.href = "https://user:pw@localhost/conta";
    """
    with Session(options.program) as s:
        start_site(s, page(script, '<iframe src="https://user:pw@localhost/quadro"></iframe>'))
        s.site.route("/conta", body=page(script))
        s.site.route("/quadro", body=page(script))
        s.start_program()
        Reports(s.site).expect({
            "/entrar:versao": [True, "1.0.3"],
            "/quadro:versao": [True, "1.0.3"],
            "/conta:versao": [True, "1.0.3"],
        })
        check(not s.opened(), f"nothing opened outside: {s.opened()}")


def concurrent_installations(options):
    # Six installations at once while the download is slow: one runs, the
    # others are refused at once; once it has answered, another may run.
    script = """
      const first = await Promise.all([0, 1, 2, 3, 4, 5].map(() => call("instalar_atualizacao")));
      report("first", first);
      report("again", await call("instalar_atualizacao"));
    """
    work = tempfile.mkdtemp(prefix="corvalto-e2e-")
    try:
        app = os.path.join(work, "apps", release.APP_NAME)
        shutil.copytree(options.program_dir, app)
        temporary = os.path.join(work, "tmp")
        os.makedirs(temporary)
        package = "/desktop/slow.tar.gz"
        with Session(os.path.join(app, "corvalto")) as s:
            os.environ["TMPDIR"] = temporary  # the program's working folders go here, where we can see them
            start_site(s, page(script))
            s.site.route(MANIFEST, body=manifest("1.0.4", SITE + package), content_type="application/json")
            s.site.route(package, status=404, body="not found", delay=2)
            s.start_program()
            reports = Reports(s.site)
            missing = [False, "`Download request failed with status: 404 Not Found`"]
            first = reports.wait("first")
            check(sorted(map(json.dumps, first)) == sorted(map(json.dumps, [missing] + [[False, INSTALLING]] * 5)),
                  f"one installation ran, five were refused: {first}")
            reports.expect({"again": missing})
            check(len(s.site.find(MANIFEST)) == 2, f"two checks reached the server: {s.site.find(MANIFEST)}")
            check(len(s.site.find(package)) == 2, f"two downloads reached the server: {s.site.find(package)}")
        check(os.listdir(os.path.dirname(app)) == [release.APP_NAME], "nothing beside the application")
        check(os.listdir(temporary) == [], f"no working folder left: {os.listdir(temporary)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


MANY_CHECKS_SCRIPT = """
  await gate("go");
  const answers = await Promise.all(Array.from({ length: %(count)d }, () => call("verificar_atualizacao")));
  const counts = {};
  for (const answer of answers) {
    const key = JSON.stringify(answer);
    counts[key] = (counts[key] || 0) + 1;
  }
  report("counts", counts);
"""


def many_checks_session(s, count):
    """Runs `count` checks at once against a slow update server; gives the
    answers counted by value and the program's thread counts before and at
    the most during the checks."""
    start_site(s, page(MANY_CHECKS_SCRIPT % {"count": count}))
    s.site.route(MANIFEST, body=manifest("1.0.3", SITE + "/desktop/" + release.PACKAGE),
                 content_type="application/json", delay=0.3)
    s.start_program()
    s.site.wait_for("/gate/go")
    time.sleep(1)  # the page has settled
    before = status(s.process.pid)["Threads"]
    most = before
    s.site.route("/gate/go", body="open")
    reports = Reports(s.site)
    while not reports._all().get("counts"):
        most = max(most, status(s.process.pid)["Threads"])
        time.sleep(0.01)
    return reports.wait("counts"), before, most


def many_checks(options):
    count = 400
    with Session(options.program) as s:
        counts, before, most = many_checks_session(s, count)
        # The page counts answers by their JSON text.
        ran, queue_full = (json.dumps(answer, separators=(",", ":")) for answer in ([True, None], [False, QUEUE_FULL]))
        check(set(counts) <= {ran, queue_full}, f"every check answered null or was refused as queued: {counts}")
        check(sum(counts.values()) == count, f"every check answered once: {counts}")
        check(counts.get(queue_full, 0) > 0, f"the queue is bounded: {counts}")
        check(len(s.site.find(MANIFEST)) == counts[ran], "each check that ran asked the server once")
        # The workers, plus what the engine and GLib may start meanwhile.
        check(most <= before + WORKERS + 4, f"threads: {before} before, {most} at the most")


def measure(options):
    print("Oversized call: versao_app with new Array(5e7).fill(0) (about 100 MB of JSON)")
    with Session(options.program, https_ports=(443, 8443)) as s:
        oversized_session(s, elements=50_000_000)
        time.sleep(1)
        pid = s.process.pid
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the peak resident size starts again from now
        before = status(pid)["VmRSS"]
        s.site.route("/gate/go", body="open")
        reports = Reports(s.site)
        for who in ("site", "frame"):
            check(reports.wait(who + ":big-array") == [False, OVERSIZED], "refused")
        peak = status(pid)["VmHWM"]
        print(f"  UI process: {before / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB"
              f" (+{(peak - before) / 1024:.1f} MiB)")
        for who in ("site", "frame"):
            print(f"  {who}: refused after {reports.wait(who + ':ms'):.1f} ms; next call: {reports.wait(who + ':after')}")
    print("400 update checks at once (update server answering in 0.3 s)")
    with Session(options.program) as s:
        counts, before, most = many_checks_session(s, 400)
        print(f"  UI process threads: {before} before, {most} at the most; answers: {counts}")


CASES = {f.__name__: f for f in (oversized_calls, shadowed_dom_names, user_information_in_address,
                                 concurrent_installations, many_checks)}


class Options:
    def __init__(self, program_dir):
        self.program_dir = program_dir
        self.program = os.path.join(program_dir, "corvalto")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program-dir", required=True)
    parser.add_argument("--measure", action="store_true")
    parser.add_argument("case", nargs="?", choices=sorted(CASES))
    args = parser.parse_args()
    if not args.measure and not args.case:
        parser.error("a case or --measure")
    enter_namespaces(pid=True)
    options = Options(os.path.abspath(args.program_dir))
    if args.measure:
        measure(options)
        return
    CASES[args.case](options)
    print(f"{args.case}: ok")


if __name__ == "__main__":
    main()
