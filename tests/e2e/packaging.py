#!/usr/bin/env python3
"""What a release is made of: the installed application folder, and
scripts/release turning a build into a signed, checked release.

    packaging.py --source ROOT --build BUILD CASE

BUILD is a configured and built tree of ROOT.
"""
import argparse
import base64
import json
import os
import plistlib
import shutil
import subprocess
import tarfile
import tempfile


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
    """`prefix` holds the program as `cmake --install --prefix PREFIX` lays it out."""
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


CASES = {f.__name__: f for f in (install_layout, release_script)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()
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
