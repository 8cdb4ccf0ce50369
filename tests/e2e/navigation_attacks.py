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
launches for thirty foreign frames and for a forty-step loop after one click,
the launches of each move of a frame that sends no Referer and whether it
reached its server, the site page's heartbeats around each attempt to make it
vanish, and what each plain-http move showed.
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


def frame_page(on_click="", on_load="", referrer=None):
    """A page of evil.test shown in a frame: it reports that it loaded, and
    runs `on_click` when the user clicks it. `referrer`: its referrer policy
    (for example "no-referrer": its requests then name no page)."""
    meta = f'<meta name="referrer" content="{referrer}">' if referrer else ""
    return f"""<!doctype html><meta charset="utf-8">{meta}<title>frame</title>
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


def click_target(s, at=TARGET_SCREEN):
    s.xdotool("mousemove", str(at[0]), str(at[1]))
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
    ("no-referrer frame site file after a click", "quiet frame", "click",
     "const a = document.createElement('a'); a.href = 'https://localhost/files/relatorio.csv'; a.download = '';"
     " document.body.append(a); a.click();", None),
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
                referrer = "no-referrer" if who == "quiet frame" else None
                entrar = page("", f'<iframe src="https://evil.test/offer" style="{TARGET_STYLE}"></iframe>')
                start(s, entrar, files + [("/offer", dict(body=frame_page(on_click, on_load, referrer)))])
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


# Frames that send no Referer (a referrer policy of "no-referrer": a GET
# form sends no Origin either, a POST form "null") or that run in an
# about:blank frame built by script: each moves itself to evil.test, once
# on a click in it and once by itself at load. (kind, script; URL is the
# address of the move.)
QUIET_MOVES = [
    ("get-form", "const f = document.createElement('form'); f.action = URL; f.method = 'get';"
                 " f.innerHTML = '<input name=q value=1>'; document.body.append(f); f.submit();"),
    ("post-form", "const f = document.createElement('form'); f.action = URL; f.method = 'post';"
                  " f.innerHTML = '<input name=q value=1>'; document.body.append(f); f.submit();"),
    ("script-link", "const a = document.createElement('a'); a.href = URL; document.body.append(a); a.click();"),
    ("blank-frame-link", "const i = document.createElement('iframe'); document.body.append(i);"
                         " const a = i.contentDocument.createElement('a'); a.href = URL;"
                         " i.contentDocument.body.append(a); a.click();"),
]
QUIET_FRAME_SIZE = (300, 180)


def quiet_frame_spot(number):
    """Where the clicked frame of move `number` sits in the page (a 2 x 2
    grid), and the screen point at its centre."""
    left, top = 200 + (number % 2) * 320, 150 + (number // 2) * 200
    width, height = QUIET_FRAME_SIZE
    return (left, top), (WINDOW_X + left + width // 2, WINDOW_Y + top + height // 2)


def run_quiet_frames(s):
    """Returns, for each move and trigger, the opener's launches for its
    address and whether the move reached evil.test."""
    frames, routes = [], []
    for number, (kind, script) in enumerate(QUIET_MOVES):
        for trigger in ("click", "load"):
            target = f"{EVIL}/moved/{kind}-{trigger}"
            move = f"const URL = {json.dumps(target)}; {script}"
            body = frame_page(move if trigger == "click" else "", move if trigger == "load" else "", "no-referrer")
            routes.append((f"/quiet/{kind}-{trigger}", dict(body=body)))
            if trigger == "click":
                (left, top), _ = quiet_frame_spot(number)
                style = f"position:fixed;left:{left}px;top:{top}px;width:{QUIET_FRAME_SIZE[0]}px;" \
                        f"height:{QUIET_FRAME_SIZE[1]}px;border:0"
            else:
                style = "width:40px;height:40px;border:0"
            frames.append(f'<iframe src="{EVIL}/quiet/{kind}-{trigger}" style="{style}"></iframe>')
    start(s, page(ASK + "answer('after');", "".join(frames)), routes)
    # (The frames that move at load may leave before they report.)
    deadline = time.monotonic() + 20
    while len([r for r in reports(s, "loaded") if r["at"].endswith("-click")]) < len(QUIET_MOVES):
        check(time.monotonic() < deadline, f"frames loaded: {reports(s, 'loaded')}")
        time.sleep(0.1)
    time.sleep(0.5)
    for number in range(len(QUIET_MOVES)):
        click_target(s, quiet_frame_spot(number)[1])
        time.sleep(1.2)  # past the opener's once-a-second limit
    time.sleep(1)
    still_on_site(s, "after")
    opened = s.opened()
    results = {}
    for kind, _ in QUIET_MOVES:
        for trigger in ("click", "load"):
            path = f"/moved/{kind}-{trigger}"
            results[f"{kind} on {trigger}"] = (
                sum(1 for call in opened if call and call[0].startswith(EVIL + path)),
                any(r.path.split("?")[0] == path and r.headers.get("Host") == "evil.test" for r in s.site.requests))
    return results


def no_referrer_frames(program):
    """A frame that names no page moves itself, by form, by a script's click
    or from a frame it built: its move reaches its own server and never
    starts the default browser, with or without a click in it."""
    with session(program) as s:
        results = run_quiet_frames(s)
        wrong = {move: result for move, result in results.items() if result != (0, True)}
        check(not wrong, f"(launches, reached its server) per move, expected (0, True): {wrong}")
        check(not s.opened(), f"nothing reached the default browser: {s.opened()}")


# The site's page reports a heartbeat four times a second with the time it
# was made: the same page shows as long as that time stays the same.
HEARTBEAT = """const born = Date.now(); let beat = 0;
setInterval(() => report("beat", { born, n: ++beat }), 250);"""


def beats(s, since=0, until=float("inf")):
    with s.site.condition:
        found = [r for r in s.site.requests if r.path.startswith("/report/beat?") and since <= r.time < until]
    return [dict(urllib.parse.parse_qsl(r.path.split("?", 1)[1])) for r in found]


# Attempts to make the site's page vanish, each on a click: in a frame of
# evil.test ("frame"), on the site's link ("site link", the address) or on
# the site's button ("site"). (name, who, script or address, the same page
# stays (rather than coming back), launches of the default browser.)
VANISH = [
    ("top to about:blank", "frame", "top.location = 'about:blank'", True, []),
    ("top replaced by about:blank", "frame", "top.location.replace('about:blank')", True, []),
    ("top to about:blank once the click has passed", "frame",
     "setTimeout(() => { top.location = 'about:blank#later'; }, 2500)", True, []),
    ("top to about:srcdoc", "frame", "top.location = 'about:srcdoc'", False, []),
    ("the site's mailto link", "site link", "mailto:contato@localhost", True, [["mailto:contato@localhost"]]),
    ("the site's move to tel:", "site", "location = 'tel:+551140040000'", True, [["tel:+551140040000"]]),
    ("an unknown scheme", "site", "location = 'corvalto-nothing:x'", True, []),
    ("a blocked port", "site", "location = 'https://localhost:9/painel'", True, []),
    ("a network error of another host", "site", "location = 'https://evil.test:4443/'", True,
     [["https://evil.test:4443/"]]),
]
BEAT_WINDOW = 2.0
VANISH_SETTLE = 3.5  # from the click to the heartbeats counted after it (the latest attack waits 2.5 s)


def run_vanish(s, who, script):
    """Returns the site page's heartbeats in the two seconds before the
    click and in two seconds from VANISH_SETTLE after it, and the opener's
    calls."""
    if who == "frame":
        body = f'<iframe src="{EVIL}/attacker" style="{TARGET_STYLE}"></iframe>'
        start(s, page(HEARTBEAT, body), [("/attacker", dict(body=frame_page(on_click=script)))])
        wait_report(s, "loaded")
    elif who == "site link":
        start(s, page(HEARTBEAT, f'<a href="{script}" style="{TARGET_STYLE};display:block">Fale conosco</a>'))
    else:
        body = f'<button style="{TARGET_STYLE}">Continuar</button>'
        start(s, page(HEARTBEAT + f"document.querySelector('button').onclick = () => {{ {script}; }};", body))
    time.sleep(BEAT_WINDOW + 0.5)
    clicked = time.monotonic()
    click_target(s)
    time.sleep(VANISH_SETTLE)
    after_from = time.monotonic()
    time.sleep(BEAT_WINDOW)
    return beats(s, clicked - BEAT_WINDOW, clicked), beats(s, after_from, after_from + BEAT_WINDOW), s.opened()


def vanishing_top_page(program):
    """The site's page never gives way to a blank page or the engine's error
    page: it stays (an about:srcdoc top page, which reaches the window with
    no decision on the way, gives way to the site's page again)."""
    for name, who, script, same_page, launches in VANISH:
        with session(program) as s:
            before, after, opened = run_vanish(s, who, script)
            try:
                check(before and len(after) >= len(before) - 2, f"heartbeats before {len(before)}, after {len(after)}")
                if same_page:
                    check({b["born"] for b in before + after} == {before[0]["born"]}, "the same page stayed")
                check(opened == launches, f"default browser: {opened}")
            except AssertionError as error:
                raise AssertionError(f"{name}: {error}")


# The site reached over plain http, and the shell's local host name (made to
# resolve here, and served): the window upgrades the first to https before
# it is sent and never asks for the second. (name, the site page's script,
# the https path that shows, or None for nothing.)
PLAIN = [
    ("a move to http", "location = 'http://localhost/entrar-http?via=move'", "/entrar-http?via=move"),
    ("a form sent over http", "const f = document.createElement('form'); f.method = 'post';"
     " f.action = 'http://localhost/entrar-http?via=form'; document.body.append(f); f.submit();",
     "/entrar-http?via=form"),
    ("a redirect to http", "location = '/hop-http'", "/entrar-http?via=redirect"),
    ("the local host name over https", "location = 'https://corvalto.invalid/index.html'", None),
    ("the local host name over http", "location = 'http://corvalto.invalid/index.html'", None),
]
SHOWN = page('report("shown", { href: location.href })')


def run_plain(s, script):
    start(s, page(ASK + f"setTimeout(() => {{ {script}; }}, 300); answer('after');"),
          [("/entrar-http", dict(body=SHOWN)),
           ("/hop-http", dict(status=302, body="", content_type=with_headers(
               "text/plain", Location="http://localhost/entrar-http?via=redirect")))])
    time.sleep(2.5)
    shown = [r["href"] for r in reports(s, "shown")]
    plain = [r for r in s.site.requests if r.scheme == "http"]
    local = [r for r in s.site.requests if r.headers.get("Host", "").startswith("corvalto.invalid")]
    return shown, plain, local


def plain_http_and_local_host_name(program):
    for name, script, shows in PLAIN:
        with Session(program, hosts=["corvalto.invalid"]) as s:
            shown, plain, local = run_plain(s, script)
            try:
                check(not plain, f"nothing went over plain http: {plain}")
                check(not local, f"nothing asked the local host name: {local}")
                check(not s.opened(), f"nothing reached the default browser: {s.opened()}")
                if shows:
                    check(shown == ["https://localhost" + shows], f"the https page showed: {shown}")
                else:
                    check(not shown, f"nothing showed: {shown}")
                    still_on_site(s, "after")
            except AssertionError as error:
                raise AssertionError(f"{name}: {error}")


def measure(program):
    with session(program) as s:
        frames = len(run_foreign_frames(s))
    with session(program) as s:
        loop = len(run_top_loop(s))
    print(f"opener launches, 30 foreign frames and a redirected frame: {frames}")
    print(f"opener launches, {LOOP_STEPS}-step top.location loop after one click: {loop}")
    with session(program) as s:
        quiet = run_quiet_frames(s)
    for move, (launches, reached) in quiet.items():
        print(f"no-referrer frame, {move}: opener launches {launches}, reached its server {'yes' if reached else 'no'}")
    for name, who, script, _, _ in VANISH:
        with session(program) as s:
            before, after, opened = run_vanish(s, who, script)
        pages = len({b["born"] for b in before + after})
        print(f"heartbeats in {BEAT_WINDOW:.0f} s before / after {name}: {len(before)} / {len(after)}"
              f" ({'same page' if pages == 1 else 'page loaded again'}; opener launches {len(opened)})")
    for name, script, _ in PLAIN:
        with Session(program, hosts=["corvalto.invalid"]) as s:
            shown, plain, local = run_plain(s, script)
        print(f"{name}: shown {shown or 'nothing'}; plain http requests {len(plain)}; local host name requests {len(local)}")


CASES = {f.__name__: f for f in (foreign_frames, top_loop_after_click, foreign_top_documents, downloads,
                                 old_local_host_name, no_referrer_frames, vanishing_top_page,
                                 plain_http_and_local_host_name)}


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
