#!/usr/bin/env python3
"""The Debian package of a built Corvalto tree.

    debian.py --build BUILD --out DIR [--component NAME] [--lintian]

Lays the program out under /usr in a staging root exactly as
`cmake --install BUILD --prefix /usr` does (only the install component NAME
when given), strips the binaries as Debian's tools do, adds what a Debian
package carries besides (the copyright file, the changelog and the manual
pages compressed, lintian's overrides, md5sums), checks the desktop entry and
the AppStream metainfo, computes the dependencies from the binaries with
dpkg-shlibdeps, writes the control file with dpkg-gencontrol and builds
DIR/corvalto_VERSION_ARCH.deb with dpkg-deb. Prints the package's path. With
--lintian, lintian checks the package and must find no error; its report
goes to standard error.

The version and the bundle id are the application folder's (its identity file
Info.plist); the changelog is made from the releases of the AppStream
metainfo, whose newest must be this version. scripts/package and the tests
both make their packages here.
"""
import argparse
import datetime
import email.utils
import gzip
import hashlib
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(ROOT, "packaging")
PACKAGE = "corvalto"
# The package's own revision of the program's version.
REVISION = "1"


class PackagingError(Exception):
    pass


def run(*args, cwd=None, env=None):
    out = subprocess.run(list(args), cwd=cwd, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if out.returncode != 0:
        raise PackagingError(f"{' '.join(args)} failed:\n{out.stdout}{out.stderr}")
    return out.stdout


def debian_version(version):
    """The package version of a semantic version: a pre-release sorts before
    its release in Debian only after a tilde."""
    core, dash, pre = version.partition("-")
    return (core + "~" + pre if dash else core) + "-" + REVISION


def releases(metainfo):
    """The metainfo's releases, newest first: (version, date, notes)."""
    out = []
    for release in ElementTree.parse(metainfo).getroot().iterfind("releases/release"):
        notes = [" ".join(p.text.split()) for p in release.iterfind("description/p")
                 if p.text and "{http://www.w3.org/XML/1998/namespace}lang" not in p.attrib]
        date = datetime.datetime.strptime(release.get("date"), "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        out.append((release.get("version"), date, notes))
    return out


def changelog(metainfo, version, maintainer):
    """debian/changelog from the metainfo's releases; the newest is `version`."""
    listed = releases(metainfo)
    if not listed or listed[0][0] != version:
        raise PackagingError(f"the newest release in {os.path.basename(metainfo)} is "
                             f"{listed[0][0] if listed else 'none'}, not {version}: add a <release> for "
                             f"{version} to packaging/corvalto.metainfo.xml.in")
    entries = []
    for number, date, notes in listed:
        items = "".join(f"  * {note}\n" for note in notes or [f"Corvalto {number}."])
        entries.append(f"{PACKAGE} ({debian_version(number)}) stable; urgency=medium\n\n{items}\n"
                       f" -- {maintainer}  {email.utils.format_datetime(date)}\n")
    return "\n".join(entries)


def write_gzip(path, data):
    """gzip -9n: best compression, no name or time stamp in the header."""
    with open(path, "wb") as raw, gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw,
                                                mtime=0) as out:
        out.write(data)
    os.chmod(path, 0o644)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def stage(build, root, component):
    """The installed tree under `root`, with the files Debian asks for."""
    install = ["cmake", "--install", build, "--prefix", "/usr"]
    if component:
        install += ["--component", component]
    run(*install, env=dict(os.environ, DESTDIR=root))

    usr = os.path.join(root, "usr")
    man = os.path.join(usr, "share", "man")
    for folder, _, files in os.walk(man):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                write_gzip(path + ".gz", f.read())
            os.unlink(path)

    # As dh_strip does: no symbols a program does not need, no compiler notes.
    for folder, _, files in os.walk(usr):
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path) and is_elf(path):
                library = ["--strip-unneeded"] if name.endswith(".so") else []
                run("strip", "--remove-section=.comment", "--remove-section=.note", *library, path)

    for source, target in (("copyright", ("doc", PACKAGE, "copyright")),
                           ("lintian-overrides", ("lintian", "overrides", PACKAGE))):
        path = os.path.join(usr, "share", *target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(os.path.join(PACKAGING, "debian", source), path)

    # What dpkg installs is root's and readable by all; only programs execute.
    for folder, dirs, files in os.walk(root):
        os.chmod(folder, 0o755)
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755 if os.stat(path).st_mode & 0o111 else 0o644)


def identity(root):
    with open(os.path.join(root, "usr", "lib", "corvalto", "Info.plist"), "rb") as f:
        info = plistlib.load(f)
    return info["CFBundleShortVersionString"], info["CFBundleIdentifier"]


def validate(root, bundle_id):
    """The desktop entry and the metainfo, as a software centre reads them."""
    share = os.path.join(root, "usr", "share")
    run("desktop-file-validate", os.path.join(share, "applications", bundle_id + ".desktop"))
    run("appstreamcli", "validate", "--no-net", "--strict", os.path.join(share, "metainfo", bundle_id + ".metainfo.xml"))


def homepage(metainfo):
    url = ElementTree.parse(metainfo).getroot().find("url[@type='homepage']")
    return url.text.strip()


def md5sums(root):
    lines = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "DEBIAN")
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                lines.append(f"{hashlib.md5(f.read()).hexdigest()}  {os.path.relpath(path, root)}\n")
    path = os.path.join(root, "DEBIAN", "md5sums")
    with open(path, "w") as f:
        f.writelines(lines)
    os.chmod(path, 0o644)


def make(build, out, component=None):
    """Builds the package of `build` (its install component `component`, or
    the default one) into `out`; returns its path."""
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="corvalto-deb-")
    try:
        root = os.path.join(work, "root")
        stage(build, root, component)
        version, bundle_id = identity(root)
        validate(root, bundle_id)
        metainfo = os.path.join(root, "usr", "share", "metainfo", bundle_id + ".metainfo.xml")

        # A debian/ folder of our own making, for dpkg's tools.
        debian = os.path.join(work, "debian")
        os.makedirs(debian)
        with open(os.path.join(PACKAGING, "debian", "control")) as f:
            control = f.read().replace("@HOMEPAGE@", homepage(metainfo))
        with open(os.path.join(debian, "control"), "w") as f:
            f.write(control)
        maintainer = next(line.split(":", 1)[1].strip() for line in control.splitlines()
                          if line.startswith("Maintainer:"))
        entries = changelog(metainfo, version, maintainer)
        with open(os.path.join(debian, "changelog"), "w") as f:
            f.write(entries)
        write_gzip(os.path.join(root, "usr", "share", "doc", PACKAGE, "changelog.Debian.gz"), entries.encode())

        binaries = sorted(os.path.join(folder, name) for folder, _, files in os.walk(root) for name in files
                          if not os.path.islink(os.path.join(folder, name)) and is_elf(os.path.join(folder, name)))
        run("dpkg-shlibdeps", f"-T{debian}/{PACKAGE}.substvars", *binaries, cwd=work)
        os.makedirs(os.path.join(root, "DEBIAN"), mode=0o755)
        md5sums(root)
        run("dpkg-gencontrol", f"-p{PACKAGE}", f"-T{debian}/{PACKAGE}.substvars", f"-P{root}",
            f"-f{debian}/files", cwd=work)
        os.chmod(os.path.join(root, "DEBIAN", "control"), 0o644)
        run("dpkg-deb", "--root-owner-group", "--build", root, out)
        arch = run("dpkg-architecture", "-qDEB_HOST_ARCH").strip()
        return os.path.join(out, f"{PACKAGE}_{debian_version(version)}_{arch}.deb")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def lintian(deb):
    """Lintian's report on `deb` (warnings and notes included); raises when it
    finds an error."""
    out = subprocess.run(["lintian", "--fail-on", "error", "--display-info", deb],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if out.returncode != 0:
        raise PackagingError(f"lintian found errors in {deb}:\n{out.stdout}{out.stderr}")
    return out.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--component")
    parser.add_argument("--lintian", action="store_true")
    args = parser.parse_args()
    try:
        deb = make(os.path.abspath(args.build), os.path.abspath(args.out), args.component)
        if args.lintian:
            print(lintian(deb) or "lintian: nothing to report\n", end="", file=sys.stderr)
        print(deb)
    except PackagingError as e:
        print(f"package: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
