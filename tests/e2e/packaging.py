#!/usr/bin/env python3
"""What a release is made of: the installed application folder, scripts/release
turning a build into a signed, checked release, and the Debian package.

    packaging.py --source ROOT --build BUILD CASE

BUILD is a configured and built tree of ROOT.
"""
import argparse
import base64
import fcntl
import json
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def cache(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    raise AssertionError(f"{name} is not in {build}/CMakeCache.txt")


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)


def is_executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def check_application_folder(folder, bundle_id, version):
    """`folder` is an application folder: the program, the modules it loads and
    the identity file naming the bundle."""
    check(sorted(os.listdir(folder)) == ["Info.plist", "corvalto", "corvalto-supervisor", "corvalto-swap",
                                         "corvalto-updater.so"],
          f"the application folder holds the program alone: {sorted(os.listdir(folder))}")
    for name in ("corvalto", "corvalto-supervisor", "corvalto-swap"):
        check(is_executable(os.path.join(folder, name)), f"{name} is executable")
    with open(os.path.join(folder, "Info.plist"), "rb") as f:
        identity = plistlib.load(f)
    check(identity.get("CFBundleIdentifier") == bundle_id and identity.get("CFBundleExecutable") == "corvalto"
          and identity.get("CFBundleShortVersionString") == version, f"the identity file: {identity}")


def check_prefix(prefix, bundle_id, version):
    """`prefix` holds the program as `cmake --install --prefix PREFIX` lays it
    out; its desktop entry and AppStream metainfo are valid, without a warning."""
    folder = os.path.join(prefix, "lib", "corvalto")
    check_application_folder(folder, bundle_id, version)
    command = os.path.join(prefix, "bin", "corvalto")
    check(os.readlink(command) == "../lib/corvalto/corvalto", f"{command} links to the program")
    entry = os.path.join(prefix, "share", "applications", bundle_id + ".desktop")
    check(os.path.isfile(entry), f"desktop entry {entry}")
    with open(entry) as f:
        lines = f.read().splitlines()
    check(f'Exec="{folder}/corvalto"' in lines, f"the entry starts the installed program: {lines}")
    check(f"Icon={bundle_id}" in lines, f"the entry names the icon: {lines}")
    for size in (32, 128, 256):
        icon = os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps", bundle_id + ".png")
        check(os.path.isfile(icon), f"icon {icon}")
        with open(icon, "rb") as f:
            head = f.read(24)
        check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{icon} is a PNG")
        check(int.from_bytes(head[16:20], "big") == size, f"{icon} is {size} pixels wide")
    metainfo = os.path.join(prefix, "share", "metainfo", bundle_id + ".metainfo.xml")
    component = ElementTree.parse(metainfo).getroot()
    check(component.findtext("id") == bundle_id and component.findtext("launchable") == bundle_id + ".desktop",
          f"the metainfo names the bundle and its desktop entry: {metainfo}")
    check(os.path.isfile(os.path.join(prefix, "share", "man", "man1", "corvalto.1")), "the manual page")
    run("desktop-file-validate", entry)
    run("appstreamcli", "validate", "--no-net", "--strict", metainfo)


def install_layout(options, work):
    bundle_id = cache(options.build, "CORVALTO_BUNDLE_ID")
    version = cache(options.build, "CORVALTO_VERSION")
    for prefix in (os.path.join(work, "usr", "local"), os.path.join(work, "home", ".local"),
                   os.path.join(work, "opt", "corvalto")):
        run("cmake", "--install", options.build, "--prefix", prefix)
        check_prefix(prefix, bundle_id, version)
        with open(os.path.join(prefix, "lib", "corvalto", "corvalto"), "rb") as installed, \
                open(os.path.join(options.build, "src", "corvalto"), "rb") as built:
            check(installed.read() == built.read(), "the installed program is the one built")
    # The build lays out the same folder for tests and releases.
    check_application_folder(os.path.join(options.build, "apps", "corvalto"), bundle_id, version)


# A stand-in build tree for scripts/release: the real tree's install rules and
# tool, with another update key in its cache. Building the whole program again
# for a throwaway key would take minutes; everything the release script does
# with the tree (build, install, read the cache, run the tool) still happens.
RELEASE_TREE = """cmake_minimum_required(VERSION 3.25)
project(corvalto_release_check LANGUAGES NONE)
set(CORVALTO_VERSION "{version}" CACHE STRING "")
set(CORVALTO_SITE_HOST "{host}" CACHE STRING "")
set(CORVALTO_UPDATE_PUBKEY "{pubkey}" CACHE STRING "")
install(SCRIPT "{build}/cmake_install.cmake")
file(MAKE_DIRECTORY "${{CMAKE_BINARY_DIR}}/tools")
file(CREATE_LINK "{build}/tools/corvalto-update" "${{CMAKE_BINARY_DIR}}/tools/corvalto-update" SYMBOLIC)
"""


def make_key(folder, name):
    run("minisign", "-G", "-W", "-p", os.path.join(folder, name + ".pub"), "-s", os.path.join(folder, name + ".key"))
    with open(os.path.join(folder, name + ".pub"), "rb") as f:
        return base64.b64encode(f.read()).decode()


def release_script(options, work):
    version = cache(options.build, "CORVALTO_VERSION")
    host = cache(options.build, "CORVALTO_SITE_HOST")
    bundle_id = cache(options.build, "CORVALTO_BUNDLE_ID")
    pubkey = make_key(work, "release")
    make_key(work, "stranger")

    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "source"))
    with open(os.path.join(tree, "source", "CMakeLists.txt"), "w") as f:
        f.write(RELEASE_TREE.format(version=version, host=host, pubkey=pubkey, build=options.build))
    run("cmake", "-S", os.path.join(tree, "source"), "-B", os.path.join(tree, "build"))
    release = os.path.join(options.source, "scripts", "release")

    # A secret key that does not match the tree's public key: the release's
    # own check refuses it before anything could be published.
    out = subprocess.run([release, "--build", os.path.join(tree, "build"), "--secret-key",
                          os.path.join(work, "stranger.key"), "--out", os.path.join(work, "refused")],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    check(out.returncode != 0, f"a release signed with the wrong key is refused: {out.stdout}{out.stderr}")
    check("The signature was created with a different key than the one provided" in out.stderr,
          f"the check says why: {out.stderr}")

    out_dir = os.path.join(work, "release")
    out = subprocess.run([release, "--build", os.path.join(tree, "build"), "--secret-key",
                          os.path.join(work, "release.key"), "--out", out_dir, "--notes", "Correções"],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    check(out.returncode == 0, f"scripts/release succeeded: {out.stdout}{out.stderr}")
    check(sorted(os.listdir(out_dir)) == ["Corvalto.tar.gz", "Corvalto.tar.gz.minisig", "latest-mac.json"],
          f"release files: {os.listdir(out_dir)}")

    with open(os.path.join(out_dir, "latest-mac.json")) as f:
        manifest = json.load(f)
    check(manifest["version"] == version and manifest["notes"] == "Correções", f"manifest: {manifest}")
    entry = manifest["platforms"]["darwin-x86_64-app"]
    check(entry["url"] == f"https://{host}/desktop/Corvalto.tar.gz", f"download address: {entry}")
    with open(os.path.join(out_dir, "Corvalto.tar.gz.minisig"), "rb") as f:
        check(base64.b64decode(entry["signature"]) == f.read(), "the manifest carries the signature file")
    verified = run("minisign", "-V", "-p", os.path.join(work, "release.pub"), "-m",
                   os.path.join(out_dir, "Corvalto.tar.gz"))
    check(f"version:{version}" in verified.stdout, f"trusted comment: {verified.stdout}")

    unpacked = os.path.join(work, "unpacked")
    with tarfile.open(os.path.join(out_dir, "Corvalto.tar.gz")) as archive:
        check({m.name.split("/")[0] for m in archive.getmembers()} == {"Corvalto"}, "one top-level folder")
        archive.extractall(unpacked)
    check_application_folder(os.path.join(unpacked, "Corvalto"), bundle_id, version)


# The Debian package of a program variant built as a system package builds
# it (tests/e2e/CMakeLists.txt), for the Site host "localhost".
PACKAGED_COMPONENT = "corvalto-e2e-packaged"
REFUSED_INSTALL = "Updates for this installation come from the system's package manager"
# One run at a time on this system, whichever build tree it comes from.
SYSTEM_LOCK = "/run/lock/corvalto-debian-package-test.lock"


def lock_system(timeout=240):
    os.makedirs(os.path.dirname(SYSTEM_LOCK), exist_ok=True)
    lock = open(SYSTEM_LOCK, "w")
    deadline = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            check(time.monotonic() < deadline, f"another run holds {SYSTEM_LOCK}")
            time.sleep(1)


def apt_get(*args):
    return subprocess.run(["apt-get", "-y", "-o", "DPkg::Lock::Timeout=120", *args], check=True,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300,
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def package_status():
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "corvalto"], capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else ""


def debian_package(options, work):
    """Built, checked by lintian, installed with apt on this system, run from
    the command on the PATH, and purged without a trace."""
    if os.geteuid() != 0:
        print("debian_package: skipped: installing a package on this system needs root")
        sys.exit(77)
    sys.path.insert(0, os.path.join(options.source, "scripts", "lib"))
    import debian
    os.chmod(work, 0o755)  # apt reads the package as its own unprivileged user
    deb = debian.make(options.build, work, PACKAGED_COMPONENT)
    debian.lintian(deb)
    depends = run("dpkg-deb", "-f", deb, "Depends").stdout
    for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libsodium23"):
        check(library + " " in depends, f"dpkg-shlibdeps computed the dependency on {library}: {depends}")

    bundle_id = cache(options.build, "CORVALTO_BUNDLE_ID")
    with lock_system():
        check(not package_status(), f"a corvalto package is already on this system ({package_status()}); "
                                    "purge it to run this test")
        # A stopped test still purges what it installed.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit("debian_package: stopped"))
        try:
            apt_get("install", "--no-install-recommends", deb)
            listed = [path for path in run("dpkg", "-L", "corvalto").stdout.splitlines() if path != "/."]
            expected = ["/usr/bin/corvalto", "/usr/share/man/man1/corvalto.1.gz",
                        f"/usr/share/applications/{bundle_id}.desktop", f"/usr/share/metainfo/{bundle_id}.metainfo.xml",
                        "/usr/share/doc/corvalto/copyright", "/usr/share/doc/corvalto/changelog.Debian.gz"]
            expected += [f"/usr/lib/corvalto/{name}" for name in ("Info.plist", "corvalto", "corvalto-swap",
                                                                  "corvalto-updater.so")]
            check(set(expected) <= set(listed), f"the package holds {sorted(set(expected) - set(listed))}")
            app = tree("/usr/lib/corvalto")
            window = subprocess.run([sys.executable, os.path.abspath(__file__), "--source", options.source,
                                     "--build", options.build, INSTALLED_WINDOW], timeout=200)
            check(window.returncode == 0, "the installed program ran as expected")
            check(tree("/usr/lib/corvalto") == app, "the refused update changed nothing in /usr/lib/corvalto")
        finally:
            apt_get("purge", "corvalto")
    check(not package_status().endswith(" installed"), f"purged: {package_status()}")
    # Only folders that other packages also hold stay.
    left = [path for path in listed if os.path.lexists(path)
            and not (os.path.isdir(path) and not os.path.islink(path)
                     and subprocess.run(["dpkg-query", "-S", path], capture_output=True).returncode == 0)]
    check(not left, f"purge left the package's files behind: {left}")


def tree(folder):
    """Every file and folder under `folder`: relative path -> (mode,
    modification time, bytes or link target)."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            status = os.lstat(path)
            if os.path.islink(path):
                content = os.readlink(path)
            elif os.path.isdir(path):
                content = None
            else:
                with open(path, "rb") as f:
                    content = f.read()
            out[os.path.relpath(path, folder)] = (status.st_mode, status.st_mtime_ns, content)
    return out


# The installed program under Xvfb against the Site host "localhost" on
# loopback (debian_package runs it in private namespaces): its start page,
# a check that reports the offered release, and an installation refused
# before anything is asked or downloaded.
INSTALLED_WINDOW = "installed_program_window"
START_PAGE_ACCENT = bytes((0x08, 0xD7, 0xBD))  # the start page's title


def shows_colour(pixels, colour):
    """Whether raw RGB `pixels` hold a pixel of `colour`."""
    at = pixels.find(colour)
    while at >= 0 and at % 3:
        at = pixels.find(colour, at + 1)
    return at >= 0


def installed_program_window():
    sys.path.insert(0, HERE)
    import update_flow as flow
    flow.enter_namespaces(pid=True)
    calls = [flow.invoke("verificar_atualizacao"), flow.invoke("instalar_atualizacao"), flow.invoke("versao_app")]
    with flow.Session("/usr/bin/corvalto") as s:
        # The probe's answer waits, so that the start page stays on screen.
        s.site.route("/favicon.svg", body=flow.FAVICON, content_type="image/svg+xml", delay=4)
        s.site.route("/entrar", body=flow.page(calls))
        s.site.route(flow.MANIFEST, body=flow.manifest("1.0.4", "https://localhost" + flow.PACKAGE),
                     content_type="application/json")
        s.start_program()
        s.site.wait_for("/favicon.svg")
        check(s.site.requests[0].path == "/favicon.svg", f"the start page's probe came first: {s.site.requests}")
        deadline = time.monotonic() + 3
        while not shows_colour(s.screen_pixels(), START_PAGE_ACCENT):
            check(time.monotonic() < deadline, "the window shows the start page")
            time.sleep(0.2)
        flow.Reports(s.site).expect("https://localhost/entrar",
                                    {0: (True, "1.0.4"), 1: (False, REFUSED_INSTALL), 2: (True, "1.0.3")})
        check(len(s.site.find(flow.MANIFEST)) == 1, "the refused installation asked the update server nothing")
        check(not s.site.find(flow.PACKAGE), "nothing was downloaded")
        check(s.process.poll() is None, "the program keeps running")


CASES = {f.__name__: f for f in (install_layout, release_script, debian_package)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("case", choices=sorted(CASES) + [INSTALLED_WINDOW])
    options = parser.parse_args()
    if options.case == INSTALLED_WINDOW:
        installed_program_window()
        print(f"{options.case}: ok")
        return
    options.source = os.path.abspath(options.source)
    options.build = os.path.abspath(options.build)
    work = tempfile.mkdtemp(prefix="corvalto-packaging-")
    try:
        CASES[options.case](options, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{options.case}: ok")


if __name__ == "__main__":
    main()
