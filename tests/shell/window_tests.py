#!/usr/bin/env python3
"""The program in a real window (Xvfb) against a real HTTPS site on loopback.

    window_tests.py --program PATH CASE

Each CASE is one CTest test (tests/shell/CMakeLists.txt). The setting up is
harness.py's; the cases observe the page through the site's request log, the
stub xdg-open's record and the screen's pixels.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (GL_SWITCHES, Session, descendants, enter_namespaces, environment_of, machine_has_gpu,  # noqa: E402
                     process_name)

USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "Version/18.0 Safari/605.1.15 CorvaltoDesktop/1.0.3")
FAVICON = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"/>'
SIGN_IN = "<!doctype html><title>Entrar</title><h1>Entrar</h1>"
BUTTON_BLUE = bytes([0x00, 0x50, 0xE6])


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def count_colour(pixels, colour):
    return sum(1 for i in range(0, len(pixels), 3) if pixels[i:i + 3] == colour)


# The sign-in page tells what the page itself sees: its user agent and how much
# history there is to go back to (the gate page replaced itself).
REPORTING_SIGN_IN = """<!doctype html><title>Entrar</title><script>
fetch("/report?" + new URLSearchParams({ ua: navigator.userAgent, history: history.length }));
</script>"""


def reaches_sign_in_page(program):
    with Session(program, args=["--ignored", "https://elsewhere.example/"]) as s:
        s.site.route("/favicon.svg", body=FAVICON, content_type="image/svg+xml")
        s.site.route("/entrar", body=REPORTING_SIGN_IN)
        s.start_program()
        entrar = s.site.wait_for("/entrar")
        first = s.site.requests[0]
        check(first.path == "/favicon.svg", f"the probe is the first request: {s.site.requests}")
        check(first.headers.get("Cache-Control") == "no-cache", f"the probe bypasses caches: {first.headers}")
        for request in (first, entrar):
            check(request.headers.get("User-Agent") == USER_AGENT, f"user agent of {request}: {request.headers}")
        query = urllib.parse.urlencode({"ua": USER_AGENT, "history": 1})
        s.site.wait_for("/report?" + query)
        check(not s.opened(), "nothing opened outside")

        # The menu's Quit (Ctrl+Q) ends the program.
        s.focus_window()
        s.xdotool("key", "ctrl+q")
        check(s.process.wait(10) == 0, "the program ended cleanly")


def reaches_sign_in_page_when_probe_fails_with_404_and_500(program):
    for status in (404, 500):
        with Session(program) as s:
            s.site.route("/favicon.svg", status=status, body="no")
            s.site.route("/entrar", body=SIGN_IN)
            s.start_program()
            s.site.wait_for("/entrar")
            check(len(s.site.find("/favicon.svg")) == 1, f"one probe with status {status}")


def offline_notice_then_retry_reaches_site(program):
    with Session(program, site_up=False) as s:
        s.site.route("/favicon.svg", body=FAVICON, content_type="image/svg+xml")
        s.site.route("/entrar", body=SIGN_IN)
        s.start_program()
        # The offline notice shows the blue retry button; poll the screen for it.
        deadline = time.monotonic() + 15
        while count_colour(s.screen_pixels(), BUTTON_BLUE) < 1000:
            check(time.monotonic() < deadline, "the retry button never appeared")
            time.sleep(0.3)
        check(s.process.poll() is None, "the program still runs")
        up = time.monotonic()
        s.site.start()
        probe = s.site.wait_for("/favicon.svg", timeout=8)
        s.site.wait_for("/entrar", timeout=5)
        check(probe.time - up <= 5.5, f"the next retry came {probe.time - up:.1f}s after the site came up")
        # The sign-in page replaced the notice: no button any more.
        time.sleep(0.5)
        check(count_colour(s.screen_pixels(), BUTTON_BLUE) == 0, "the sign-in page is shown")


# The sign-in page shows its links one under another; the user clicks each
# (real clicks: what a script clicks alone opens at most once a second). Then
# the page reports that it is still in place and follows a plain-http link to
# the site, which the window sends over https.
OUTSIDE = [
    "https://127.0.0.1/outside-v4",
    "https://[::1]/outside-v6",
    "https://www.localhost/outside-subdomain",
    "https://elsewhere.example/outside?q=1&r=%27x%27#frag",
    "https://elsewhere.example/outside?q=1&r=%27x%27#frag",
]
LINK_HEIGHT = 60
LINKS_TOP = 100
LINKS_PAGE = """<!doctype html><title>Entrar</title><body style="margin:0"><script>
const links = %s;
links.forEach((href, i) => {
  const a = document.createElement("a");
  a.href = href;
  a.textContent = href;
  a.style = `position:absolute;left:200px;top:${%d + i * %d}px;width:600px;height:%dpx;display:block`;
  document.body.append(a);
});
let clicks = 0;
addEventListener("click", () => {
  if (++clicks === links.length)
    setTimeout(() => fetch("/report?still=" + encodeURIComponent(location.href))
      .then(() => { location.href = "http://localhost/plain"; }), 300);
}, true);
</script>"""


def outside_links_open_in_browser(program):
    with Session(program) as s:
        s.site.route("/favicon.svg", body=FAVICON, content_type="image/svg+xml")
        s.site.route("/entrar", body=LINKS_PAGE % (json.dumps(OUTSIDE), LINKS_TOP, LINK_HEIGHT, LINK_HEIGHT))
        s.site.route("/plain", body="<!doctype html><title>plain</title>")
        s.start_program()
        s.site.wait_for("/entrar")
        time.sleep(1)
        # The window is centred on the screen: its page starts at (160, 100).
        for i in range(len(OUTSIDE)):
            s.xdotool("mousemove", str(160 + 500), str(100 + LINKS_TOP + i * LINK_HEIGHT + LINK_HEIGHT // 2))
            s.xdotool("click", "1")
            time.sleep(0.3)
        s.site.wait_for("/report?still=" + "https%3A%2F%2Flocalhost%2Fentrar", timeout=20)
        upgraded = s.site.wait_for("/plain", timeout=10)
        check(upgraded.headers.get("User-Agent") == USER_AGENT, "the site's plain http link loads over https")
        check(not s.site.find("/plain", scheme="http"), "nothing went over plain http")
        opened = s.opened(expected=len(OUTSIDE))
        check(opened == [[link] for link in OUTSIDE], f"opened outside: {opened}")
        reached = [r for r in s.site.requests if r.path.startswith("/outside")]
        check(not reached, f"refused pages never reach the site: {reached}")


SIZE_PAGE = """<!doctype html><title>Entrar</title><script>
fetch("/report?size=" + innerWidth + "x" + innerHeight);
</script>"""


def closing_window_ends_program(program):
    with Session(program, args=["--help"]) as s:
        s.site.route("/favicon.svg", body=FAVICON, content_type="image/svg+xml")
        s.site.route("/entrar", body=SIZE_PAGE)
        s.start_program()
        # The page fills the window's 1280 x 800 and the window is centred.
        s.site.wait_for("/report?size=1280x800")
        display = dict(os.environ, DISPLAY=s.display)
        window = s.focus_window()
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=display,
                                  capture_output=True, text=True).stdout
        g = dict(line.split("=") for line in geometry.split())
        x, y, w, h = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        check(abs(2 * x + w - 1600) <= 1 and abs(2 * y + h - 1000) <= 1, f"centred on 1600x1000: {geometry}")

        s.xdotool("key", "ctrl+w")
        try:
            code = s.process.wait(10)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end when its window closed")
        check(code == 0, f"exit status {code}")


# Without a GPU render node the program switches GL off for itself and the
# engine's processes, and the browser it opens starts without those switches.
ENGINE = ("WebKitWebProces", "WebKitNetworkPr")
# The whole page is one link to another host: a click anywhere opens it.
ONE_LINK_PAGE = """<!doctype html><title>Entrar</title><body style="margin:0">
<a href="https://elsewhere.example/" style="display:block;width:100vw;height:100vh">fora</a>"""
ENVIRONMENT_STUB = """#!/bin/sh
env > "{out}.part" && mv "{out}.part" "{out}"
"""


def gl_switches_for_the_engine_alone(program):
    expected = {} if machine_has_gpu() else GL_SWITCHES
    with Session(program) as s:
        s.site.route("/favicon.svg", body=FAVICON, content_type="image/svg+xml")
        s.site.route("/entrar", body=ONE_LINK_PAGE)
        s.start_program()
        s.site.wait_for("/entrar")
        engine = [p for p in descendants(s.process.pid) if process_name(p) in ENGINE]
        check({process_name(p) for p in engine} == set(ENGINE), f"the engine's processes: {engine}")
        for pid in engine:
            environment = environment_of(pid)
            seen = {name: environment[name] for name in GL_SWITCHES if name in environment}
            check(seen == expected, f"{process_name(pid)} runs with {seen}, expected {expected}")
            check("NO_AT_BRIDGE" not in environment, "accessibility stays on")

        browser_environment = os.path.join(s.scratch, "browser-environment")
        with open(os.path.join(s.scratch, "bin", "xdg-open"), "w") as f:
            f.write(ENVIRONMENT_STUB.format(out=browser_environment))
        time.sleep(1)
        s.xdotool("mousemove", "800", "500")
        s.xdotool("click", "1")
        deadline = time.monotonic() + 10
        while not os.path.exists(browser_environment):
            check(time.monotonic() < deadline, "the browser was not started")
            time.sleep(0.1)
        with open(browser_environment) as f:
            names = {line.split("=", 1)[0] for line in f if "=" in line}
        given = {name for name in GL_SWITCHES if name in os.environ}
        check(names & set(GL_SWITCHES) == given, f"the browser starts with {names & set(GL_SWITCHES)}, not {given}")


def fails_without_display(program):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    out = subprocess.run([program], env=env, capture_output=True, text=True, timeout=20)
    check(out.returncode == -6, f"aborted (SIGABRT), got {out.returncode}")
    last = out.stderr.strip().splitlines()[-1]
    check(last.startswith("erro ao abrir o Corvalto: "), f"message: {out.stderr!r}")


CASES = {f.__name__: f for f in (
    reaches_sign_in_page,
    reaches_sign_in_page_when_probe_fails_with_404_and_500,
    offline_notice_then_retry_reaches_site,
    outside_links_open_in_browser,
    closing_window_ends_program,
    gl_switches_for_the_engine_alone,
    fails_without_display,
)}
NO_NAMESPACES = {"fails_without_display"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()
    if options.case not in NO_NAMESPACES:
        enter_namespaces()
    CASES[options.case](os.path.abspath(options.program))
    print(f"{options.case}: ok")


if __name__ == "__main__":
    main()
