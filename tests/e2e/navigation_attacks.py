#!/usr/bin/env python3
"""Hostile pages against the real program: frames, the top page, the opener,
downloads and the shell's host names.

    navigation_attacks.py --program PATH CASE
    navigation_attacks.py --program PATH --measure

Each CASE is one CTest test (CMakeLists.txt beside this). The program (Site
host "localhost") runs in a real window under Xvfb against an HTTPS site on
loopback inside private namespaces (tests/shell/harness.py); "evil.test"
resolves to loopback too and the same site answers for it. The pages report
to the site (GET /report?...); the stub xdg-open records what reached the
default browser; clicks are real (xdotool). --measure prints the opener
launches for thirty foreign frames and for a forty-step loop after one click.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
from harness import Session, enter_namespaces  # noqa: E402

EVIL = "https://evil.test"
FAVICON = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"/>'

# The window (1280 x 800) is centred on the 1600 x 1000 screen; pages place
# what the test clicks at a fixed spot away from the window controls.
WINDOW_X, WINDOW_Y = 160, 100
TARGET_STYLE = "position:fixed;left:200px;top:150px;width:600px;height:400px;border:0;margin:0"
TARGET_SCREEN = (WINDOW_X + 500, WINDOW_Y + 350)

REPORT = """function report(what, params) {
  return fetch("/report/" + what + "?" + new URLSearchParams(params || {})).catch(() => {});
}"""


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def with_headers(content_type, **headers):
    """A content type followed by more response header lines: the site writes
    the content type as given, so the extra lines travel with it."""
    return content_type + "".join(f"\r\n{name.replace('_', '-')}: {value}" for name, value in headers.items())


def page(body_script, body=""):
    return f"""<!doctype html><meta charset="utf-8"><title>Entrar</title>
<body style="margin:0">{body}<script>{REPORT}
{body_script}
</script>"""


def frame_page(on_click="", on_load=""):
    """A page of evil.test shown in a frame: it reports that it loaded, and
    runs `on_click` when the user clicks it."""
    return f"""<!doctype html><meta charset="utf-8"><title>frame</title>
<body style="margin:0;height:100vh;background:#c00"><script>{REPORT}
report("loaded", {{ at: location.href }});
addEventListener("click", () => {{ {on_click} }}, {{ once: true }});
{on_load}
</script>"""


def start(s, entrar, routes=()):
    s.site.route("/favicon.svg", body=FAVICON, content_type="image/svg+xml")
    s.site.route("/entrar", body=entrar)
    for path, options in routes:
        s.site.route(path, **options)
    s.start_program()
    s.site.wait_for("/entrar")


def session(program):
    return Session(program, hosts=["evil.test"])


def reports(s, what):
    """The queries of every /report/WHAT request so far, parsed."""
    with s.site.condition:
        found = [r for r in s.site.requests if r.path.startswith(f"/report/{what}?")]
    return [dict(urllib.parse.parse_qsl(r.path.split("?", 1)[1])) for r in found]


def wait_report(s, what, timeout=15):
    deadline = time.monotonic() + timeout
    while not reports(s, what):
        check(time.monotonic() < deadline, f"no /report/{what} within {timeout}s; seen {s.site.requests}")
        time.sleep(0.1)
    return reports(s, what)


def click_target(s):
    s.xdotool("mousemove", str(TARGET_SCREEN[0]), str(TARGET_SCREEN[1]))
    s.xdotool("click", "1")


def still_on_site(s, label):
    """Asks the top page (through the site) to say where it is: only the
    site's own page answers."""
    s.site.route(f"/ask/{label}", body="1", content_type="text/plain")
    found = wait_report(s, f"still-{label}")
    check(found[-1].get("href") == "https://localhost/entrar", f"the top page stayed the site's: {found}")


# The site's page answers /ask/LABEL once the test routes it: a way to ask
# the top page, after an attack, whether it is still there.
ASK = """async function answer(label) {
  while ((await fetch("/ask/" + label).catch(() => ({ status: 0 }))).status !== 200)
    await new Promise((done) => setTimeout(done, 100));
  report("still-" + label, { href: location.href });
}"""


# --- cases ------------------------------------------------------------------

FRAMES = page("""
for (let i = 0; i < 30; i++) {
  const frame = document.createElement("iframe");
  frame.src = "https://evil.test/ad?" + i;
  frame.style = "width:120px;height:60px;border:0";
  document.body.append(frame);
}
const hop = document.createElement("iframe");
hop.src = "/hop";
document.body.append(hop);
""")


def run_foreign_frames(s):
    """Thirty frames of another host and a frame redirected there: returns
    the opener's calls once every frame loaded."""
    start(s, FRAMES, [("/ad", dict(body=frame_page())),
                      ("/hop", dict(status=302, body="", content_type=with_headers("text/plain",
                                                                                  Location=EVIL + "/ad?hop")))])
    deadline = time.monotonic() + 20
    while len(reports(s, "loaded")) < 31:
        check(time.monotonic() < deadline, f"frames loaded: {reports(s, 'loaded')}")
        time.sleep(0.1)
    time.sleep(1)
    return s.opened()


def foreign_frames(program):
    with session(program) as s:
        opened = run_foreign_frames(s)
        loaded = sorted(r["at"] for r in reports(s, "loaded"))
        check(loaded == sorted([f"{EVIL}/ad?{i}" for i in range(30)] + [f"{EVIL}/ad?hop"]), f"loaded: {loaded}")
        check(not opened, f"frames never reach the default browser: {opened}")


LOOP_STEPS = 40
LOOP_FRAME = frame_page(on_click=f"""
  let i = 0;
  const step = () => {{ top.location = "https://evil.test/top/" + i; if (++i < {LOOP_STEPS}) setTimeout(step, 50); }};
  step();
""")
LOOP_PAGE = page(ASK + """
answer("after-loop");
""", body=f'<iframe src="https://evil.test/loop" style="{TARGET_STYLE}"></iframe>')


def run_top_loop(s):
    """One click in a frame of another host that then sets `top.location`
    forty times, 50 ms apart: returns the opener's calls."""
    start(s, LOOP_PAGE, [("/loop", dict(body=LOOP_FRAME))])
    wait_report(s, "loaded")
    time.sleep(0.5)
    click_target(s)
    time.sleep(LOOP_STEPS * 0.05 + 2)
    still_on_site(s, "after-loop")
    return s.opened()


def top_loop_after_click(program):
    with session(program) as s:
        opened = run_top_loop(s)
        check(1 <= len(opened) <= 2, f"one click, at most two launches: {opened}")
        check(all(len(call) == 1 and call[0].startswith(EVIL + "/top/") for call in opened), f"opened: {opened}")
        check(not reports(s, "shown"), "no page of the other host showed")


# Top-level documents that are not the site's: each attempt is refused
# silently; the site's page stays, is asked afterwards, and nothing opens.
# (who, script): "site" runs it in the site's page at once; "frame" in a
# frame of evil.test after the user clicks it.
FAKE_LOGIN = "<title>Entrar</title><form>Senha <input type=password></form><script>fetch('https://localhost/report/shown')</script>"
# The document as a script's string literal ("</" would end the script).
FAKE_LOGIN_JS = json.dumps(FAKE_LOGIN).replace("</", "<\\/")
TOP_DOCUMENTS = [
    ("frame", "top.location = URL.createObjectURL(new Blob([%s], { type: 'text/html' }))" % FAKE_LOGIN_JS),
    ("frame", "top.location = 'data:text/html,' + encodeURIComponent(%s)" % FAKE_LOGIN_JS),
    ("site", "location = 'data:text/html,' + encodeURIComponent(%s)" % FAKE_LOGIN_JS),
    ("site", "location = 'file:///etc/hostname'"),
    ("site", "location = 'corvalto://evil/index.html'"),
    ("site", "location = 'corvalto://localhost.evil.test/index.html'"),
]


def foreign_top_documents(program):
    for number, (who, script) in enumerate(TOP_DOCUMENTS):
        with session(program) as s:
            if who == "site":
                entrar = page(ASK + f"setTimeout(() => {{ {script}; }}, 300); answer('after');")
                start(s, entrar)
            else:
                entrar = page(ASK + "answer('after');",
                              body=f'<iframe src="https://evil.test/attacker" style="{TARGET_STYLE}"></iframe>')
                start(s, entrar, [("/attacker", dict(body=frame_page(on_click=script)))])
                wait_report(s, "loaded")
                time.sleep(0.5)
                click_target(s)
            time.sleep(2)
            try:
                still_on_site(s, "after")
                check(not reports(s, "shown"), "the foreign document never ran as the top page")
                check(not s.opened(), f"nothing reached the default browser: {s.opened()}")
                # The gate page (what the private scheme used to serve for
                # any host) would have probed the site again.
                check(len(s.site.find("/favicon.svg")) == 1, "the start page ran once")
            except AssertionError as error:
                raise AssertionError(f"case {number} ({who}: {script[:60]}): {error}")


# Downloads. The site's page offers a file (a link with `download`, a blob it
# made, a response the engine cannot show); a frame of another host offers
# files with dangerous names. (name, who, trigger, file written or None):
# "click" cases run on a click on the site's page (or in the frame), "load"
# cases at once. Where the user is asked, the test accepts the dialog.
CSV_LINK = "const a = document.createElement('a'); a.href = '/files/relatorio.csv'; a.download = ''; document.body.append(a); a.click();"
BLOB_LINK = ("const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['x;y\\n'], { type: 'text/csv' }));"
             " a.download = '%s'; document.body.append(a); a.click();")
ATTACHMENT = "location = '/files/anexo.bin';"
DOWNLOADS = [
    ("site link after a click", "site", "click", CSV_LINK, "relatorio.csv"),
    ("site blob after a click", "site", "click", BLOB_LINK % "extrato.csv", "extrato.csv"),
    ("site link without a click", "site", "load", CSV_LINK, None),
    ("site blob without a click", "site", "load", BLOB_LINK % "extrato.csv", None),
    ("site attachment without a click", "site", "load", ATTACHMENT, None),
    ("frame blob .desktop after a click", "frame", "click", BLOB_LINK % "evil.desktop", None),
    ("frame blob .bashrc after a click", "frame", "click", BLOB_LINK % ".bashrc", None),
    ("frame site file after a click", "frame", "click",
     "const a = document.createElement('a'); a.href = 'https://localhost/files/relatorio.csv'; a.download = '';"
     " document.body.append(a); a.click();", None),
    ("frame attachment without a click", "frame", "load", "location = '/files/evil.desktop';", None),
]


def user_files(home):
    """Every file under `home` but the engine's own storage and caches."""
    found = []
    for folder, dirs, files in os.walk(home):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in (os.path.join(home, ".local"),
                                                                      os.path.join(home, ".cache"))]
        found += [os.path.relpath(os.path.join(folder, f), home) for f in files]
    return sorted(found)


def save_dialogs(s):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Salvar arquivo$"],
                         env=dict(os.environ, DISPLAY=s.display), capture_output=True, text=True)
    return out.stdout.split()


def downloads(program):
    files = [("/files/relatorio.csv", dict(body="data;valor\n", content_type="text/csv")),
             ("/files/anexo.bin", dict(body="binary", content_type="application/octet-stream")),
             ("/files/evil.desktop", dict(body="[Desktop Entry]\n", content_type="application/octet-stream"))]
    for name, who, trigger, script, written in DOWNLOADS:
        with session(program) as s:
            home = os.path.join(s.scratch, "home")
            os.makedirs(os.path.join(home, "Downloads"))
            on_click = script if trigger == "click" else ""
            on_load = script if trigger == "load" else ""
            if who == "site":
                body = f'<button style="{TARGET_STYLE}">Baixar</button>'
                entrar = page(f"document.querySelector('button').onclick = () => {{ {on_click} }}; {on_load}", body)
                start(s, entrar, files)
            else:
                entrar = page("", f'<iframe src="https://evil.test/offer" style="{TARGET_STYLE}"></iframe>')
                start(s, entrar, files + [("/offer", dict(body=frame_page(on_click=on_click, on_load=on_load)))])
                wait_report(s, "loaded")
            time.sleep(1)
            if trigger == "click":
                click_target(s)
            deadline = time.monotonic() + (10 if written else 3)
            dialogs = []
            while not dialogs and time.monotonic() < deadline:
                time.sleep(0.2)
                dialogs = save_dialogs(s)
            try:
                if written:
                    check(dialogs, "the save dialog opened")
                    s.xdotool("windowfocus", "--sync", dialogs[0])
                    s.xdotool("key", "Return")
                    target = os.path.join(home, "Downloads", written)
                    deadline = time.monotonic() + 10
                    while not os.path.exists(target) and time.monotonic() < deadline:
                        time.sleep(0.2)
                    time.sleep(0.5)
                    check(user_files(home) == [os.path.join("Downloads", written)],
                          f"saved where the dialog offered: {user_files(home)}")
                else:
                    check(not dialogs, "no save dialog")
                    time.sleep(1)
                    check(not user_files(home), f"nothing written: {user_files(home)}")
                check(not s.opened(), f"nothing reached the default browser: {s.opened()}")
            except AssertionError as error:
                raise AssertionError(f"{name}: {error}")


# The shell's former local host name resolves to this machine, where any
# program could serve it: it is now another host like any other.
OLD_HOST = "https://corvalto.localhost/painel"


def old_local_host_name(program):
    with Session(program, hosts=["corvalto.localhost"]) as s:
        s.site.route("/painel", body=page('report("shown")'))
        start(s, page(ASK + f"setTimeout(() => {{ location = {json.dumps(OLD_HOST)}; }}, 300); answer('after');"))
        opened = s.opened(expected=1)
        still_on_site(s, "after")
        check(not reports(s, "shown"), "the page of the old host name never showed")
        check(opened == [[OLD_HOST]], f"handed to the default browser once: {opened}")


def measure(program):
    with session(program) as s:
        frames = len(run_foreign_frames(s))
    with session(program) as s:
        loop = len(run_top_loop(s))
    print(f"opener launches, 30 foreign frames and a redirected frame: {frames}")
    print(f"opener launches, {LOOP_STEPS}-step top.location loop after one click: {loop}")


CASES = {f.__name__: f for f in (foreign_frames, top_loop_after_click, foreign_top_documents, downloads,
                                 old_local_host_name)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--measure", action="store_true")
    parser.add_argument("case", nargs="?", choices=sorted(CASES))
    options = parser.parse_args()
    if not options.measure and not options.case:
        parser.error("a case or --measure")
    enter_namespaces()
    # getaddrinfo (AI_ADDRCONFIG) answers names from /etc/hosts only when a
    # non-loopback-looking address exists; a second loopback address does.
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)
    program = os.path.abspath(options.program)
    if options.measure:
        measure(program)
    else:
        CASES[options.case](program)
        print(f"{options.case}: ok")


if __name__ == "__main__":
    main()
