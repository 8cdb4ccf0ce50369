#!/usr/bin/env python3
"""`corvalto-update install` on real file systems, inside a private mount namespace.

    filesystem_cases.py --tool CORVALTO_UPDATE CASE [--rounds N]

power_cut   the bundle and the temporary directory on a small ext4 image on a
            loop device. Right after the install reports success the image file
            is copied, unsynced: the copy is what a power cut would leave on the
            disk (the loop device holds only what the file system has written
            out). Mounted again (the journal replays, as at the next boot), the
            copy must hold the whole new bundle. --rounds N repeats it for figures.
bind_mount  the bundle's folder or the temporary directory on a bind mount of
            the same device, where a rename between them would fail with EXDEV:
            the install works beside the bundle, must put the new bundle in
            place and leave no working folder behind.

Exit 0 on success, 1 on failure, 77 (skipped) when the machine cannot run the case.
"""
import argparse
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
BUNDLE = "Corvalto.app"
EXECUTABLE = "Contents/MacOS/corvalto"
WORKING_PREFIX = ".corvalto-"
IMAGE_MIB = 64


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, **kwargs)


# --- Bundles ---------------------------------------------------------------

def make_bundle(root, version):
    """A bundle of a few hundred small files in nested folders, every file's
    contents naming the version, so old, new and mixed trees differ by hash."""
    files = {
        "Contents/Info.plist": "<plist><dict><key>CFBundleIdentifier</key><string>br.com.corvalto.desktop</string>"
                               "<key>CFBundleExecutable</key><string>corvalto</string>"
                               f"<key>CFBundleShortVersionString</key><string>{version}</string></dict></plist>\n",
        EXECUTABLE: f"#!/bin/sh\necho corvalto {version}\n",
    }
    for i in range(320):
        # Sizes from a few bytes to a few pages, so that some files span several blocks.
        line = f"{version} resource {i:03d}\n"
        files[f"Contents/Resources/r{i % 8}/s{i % 5}/file{i:03d}.txt"] = line * (1 + (i * 37) % 400)
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    os.chmod(os.path.join(root, EXECUTABLE), 0o755)


def read_tree(root):
    """{relative path: ("dir", mode) | ("file", mode, size, sha256) | ("other", mode)}"""
    tree = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            key = os.path.relpath(path, root)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISDIR(st.st_mode):
                tree[key] = ("dir", mode)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    tree[key] = ("file", mode, st.st_size, hashlib.sha256(f.read()).hexdigest())
            else:
                tree[key] = ("other", mode)
    return tree


def compare(actual, expected):
    """How far the tree `actual` is from `expected`, in one line."""
    files = [p for p, e in expected.items() if e[0] == "file"]
    intact = sum(1 for p in files if actual.get(p) == expected[p])
    empty = sum(1 for p in files if p in actual and actual[p][0] == "file" and actual[p][2] == 0)
    missing = sum(1 for p in expected if p not in actual)
    wrong = len(files) - intact - empty - sum(1 for p in files if p not in actual)
    dirs_wrong = sum(1 for p, e in expected.items() if e[0] == "dir" and p in actual and actual[p] != e)
    extra = sorted(p for p in actual if p not in expected)
    return (f"{intact}/{len(files)} new files intact, {empty} empty, {wrong} with other contents or mode, "
            f"{missing} paths missing, {dirs_wrong} folders of the wrong kind or mode, {len(extra)} paths too many"
            + (f" ({', '.join(extra[:3])})" if extra else ""))


def state_of(bundle, new, old):
    """What stands at `bundle`: "the new bundle", "the old bundle", or else
    how far it is from the new bundle."""
    if not os.path.lexists(bundle):
        return f"nothing ({compare({}, new)})"
    tree = read_tree(bundle)
    if tree == new:
        return "the new bundle"
    if tree == old:
        return "the old bundle"
    return f"a damaged bundle ({compare(tree, new)})"


def working_folders(*folders):
    return sorted(os.path.join(folder, name) for folder in folders for name in os.listdir(folder)
                  if name.startswith(WORKING_PREFIX))


def install(tool, package, bundle, tmpdir):
    # The update log goes beside the package, off the file systems under test.
    env = dict(os.environ, TMPDIR=tmpdir, XDG_STATE_HOME=os.path.join(os.path.dirname(package), "state"))
    started = time.monotonic()
    out = subprocess.run([tool, "install", "--package", package, "--bundle", bundle], env=env,
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    return out, time.monotonic() - started


# --- Power cut -------------------------------------------------------------

# ext4 commits its journal every 5 s by default and writes dirty file data
# back only after vm.dirty_expire_centisecs (30 s by default). A power cut
# right after the install loses whatever the install did not flush itself; one
# a few seconds later also finds the journal's next commit on the disk.
POWER_CUTS = {"at once": 0.0, "after the next journal commit": 7.0}


def dirty_expiry_seconds():
    with open("/proc/sys/vm/dirty_expire_centisecs") as f:
        return int(f.read()) / 100


def files_on(folder):
    """The sha256 of every file under `folder`."""
    digests = set()
    for parent, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(parent, name), "rb") as f:
                digests.add(hashlib.sha256(f.read()).hexdigest())
    return digests


def power_cut_round(options, work, round_number):
    """Installs on a fresh image and copies the image at each moment of
    POWER_CUTS; returns, for each, whether its copy holds the new bundle."""
    image = os.path.join(work, f"disk{round_number}.img")
    live = os.path.join(work, f"live{round_number}")
    os.mkdir(live)
    with open(image, "wb") as f:
        f.truncate(IMAGE_MIB << 20)
    run("mkfs.ext4", "-q", "-F", image)
    mounted = []
    try:
        out = subprocess.run(["mount", "-o", "loop", image, live], capture_output=True, text=True)
        if out.returncode != 0:
            raise Skip(f"power_cut: no loop device to mount the test image on ({out.stderr.strip()})")
        mounted.append(live)
        apps, tmp = os.path.join(live, "apps"), os.path.join(live, "tmp")
        os.mkdir(apps)
        os.mkdir(tmp)
        bundle = os.path.join(apps, BUNDLE)
        run("cp", "-a", os.path.join(work, "old", BUNDLE), bundle)
        run("sync", "--file-system", bundle)

        out, seconds = install(options.tool, os.path.join(work, "new.tar.gz"), bundle, tmp)
        finished = time.monotonic()
        # Nothing may write the file system out between the install and the copies.
        copies = {}
        for moment, delay in POWER_CUTS.items():
            time.sleep(max(0.0, finished + delay - time.monotonic()))
            copies[moment] = (os.path.join(work, f"disk{round_number}-{len(copies)}.img"), time.monotonic() - finished)
            run("cp", "--sparse=always", image, copies[moment][0])
        check(out.returncode == 0, f"the install succeeded: exit {out.returncode}, {out.stderr.strip()}")
        live_state = state_of(bundle, options.new, options.old)
        check(live_state == "the new bundle", f"the mounted file system holds the new bundle: {live_state}")

        old_files = [e[3] for e in options.old.values() if e[0] == "file"]
        print(f"round {round_number + 1}: install {seconds:.3f} s", flush=True)
        survived = {}
        for moment, (copy, taken) in copies.items():
            replayed = copy[:-len(".img")]
            os.mkdir(replayed)
            out = subprocess.run(["mount", "-o", "loop", copy, replayed], capture_output=True, text=True)
            check(out.returncode == 0, f"the disk left by a power cut {moment} mounts: {out.stderr.strip()}")
            mounted.append(replayed)
            after = state_of(os.path.join(replayed, "apps", BUNDLE), options.new, options.old)
            left = files_on(replayed)
            note = " (dirty data may have been written back already)" if taken >= dirty_expiry_seconds() else ""
            print(f"  power cut {moment} ({taken:.3f} s after the install){note}: the bundle path holds {after}; "
                  f"{sum(1 for d in old_files if d in left)}/{len(old_files)} "
                  f"old files anywhere on the disk", flush=True)
            survived[moment] = after == "the new bundle"
        return survived
    finally:
        for folder in reversed(mounted):
            subprocess.run(["umount", folder], capture_output=True)


def power_cut(options, work):
    rounds = [power_cut_round(options, work, i) for i in range(options.rounds)]
    lost = [f"{moment}: {sum(1 for r in rounds if not r[moment])} of {len(rounds)} rounds"
            for moment in POWER_CUTS if not all(r[moment] for r in rounds)]
    check(not lost, f"a power cut after a successful install leaves the whole new bundle on the disk; "
                    f"it did not {'; '.join(lost)}")


def power_cut_needs():
    if os.geteuid() != 0:
        raise Skip("power_cut: needs root (loop devices cannot be attached in a user namespace)")
    for program in ("mkfs.ext4", "losetup", "unshare"):
        if shutil.which(program) is None:
            raise Skip(f"power_cut: {program} is not installed")
    if not os.path.exists("/dev/loop-control") or subprocess.run(
            ["losetup", "-f"], capture_output=True).returncode != 0:
        raise Skip("power_cut: no free loop device")


def loop_devices_left(work):
    """Loop devices still backed by an image of this test."""
    images = [os.path.join(work, name) for name in os.listdir(work) if name.endswith(".img")]
    return [line for image in images
            for line in run("losetup", "-j", image).stdout.splitlines() if line.strip()]


def power_cut_after(work):
    # A loop device attached by `mount -o loop` is released when its mount goes,
    # the namespace's end included; give the kernel a moment to finish that.
    deadline = time.monotonic() + 10
    while (left := loop_devices_left(work)) and time.monotonic() < deadline:
        time.sleep(0.2)
    for line in left:
        subprocess.run(["losetup", "-d", line.split(":")[0]], capture_output=True)
    check(not left, f"no loop device stays attached: {left}")


# --- Bind mount ------------------------------------------------------------

# Where the bind mount sits: on the bundle's folder, or on the temporary
# directory. Either way both are on one device and a rename between them
# crosses mounts.
BIND_LAYOUTS = {
    "the applications folder is a bind mount": "apps",
    "the temporary directory is a bind mount": "tmp",
}


def bind_mount(options, work):
    failures = []
    for label, bound in BIND_LAYOUTS.items():
        base = os.path.join(work, label.replace(" ", "-"))
        folders = {name: os.path.join(base, name) for name in ("real", "apps", "tmp")}
        for folder in folders.values():
            os.makedirs(folder)
        run("mount", "--bind", folders["real"], folders[bound])
        try:
            apps, tmp = folders["apps"], folders["tmp"]
            check(os.stat(apps).st_dev == os.stat(tmp).st_dev, f"{label}: one device for both folders")
            bundle = os.path.join(apps, BUNDLE)
            run("cp", "-a", os.path.join(work, "old", BUNDLE), bundle)
            out, seconds = install(options.tool, os.path.join(work, "new.tar.gz"), bundle, tmp)
            state = state_of(bundle, options.new, options.old)
            left = working_folders(apps, tmp)
            print(f"{label}: exit {out.returncode} in {seconds:.3f} s, the bundle path holds {state}, "
                  f"working folders left: {left or 'none'}" + (f"; {out.stderr.strip()}" if out.returncode else ""),
                  flush=True)
            if out.returncode != 0 or state != "the new bundle" or left:
                failures.append(label)
        finally:
            subprocess.run(["umount", folders[bound]], capture_output=True)
    check(not failures, f"the install puts the new bundle in place and cleans up across mounts: failed where {failures}")


def bind_mount_needs():
    if shutil.which("unshare") is None:
        raise Skip("bind_mount: unshare is not installed")


# --- Driver ----------------------------------------------------------------

CASES = {
    "power_cut": (power_cut_needs, power_cut, power_cut_after),
    "bind_mount": (bind_mount_needs, bind_mount, lambda work: None),
}


def namespace_command():
    """A private mount namespace: as root directly, else as the mapped root of a user namespace."""
    prefix = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        prefix[1:1] = ["--user", "--map-root-user"]
    if subprocess.run(prefix + ["true"], capture_output=True).returncode != 0:
        raise Skip(f"no private mount namespace ({' '.join(prefix)} is refused here)")
    return prefix


def prepare(work):
    for version in ("old", "new"):
        make_bundle(os.path.join(work, version, BUNDLE), f"1.0.{3 if version == 'old' else 4}-{version}")
    run("tar", "-czf", os.path.join(work, "new.tar.gz"), "-C", os.path.join(work, "new"), BUNDLE)


def inside(options):
    """The part that runs in the private mount namespace."""
    work = options.inside
    options.old = read_tree(os.path.join(work, "old", BUNDLE))
    options.new = read_tree(os.path.join(work, "new", BUNDLE))
    try:
        CASES[options.case][1](options, work)
    except Skip as skip:
        print(f"skipped: {skip}")
        return SKIP
    except AssertionError as failure:
        print(f"{options.case}: FAILED: {failure}")
        return 1
    print(f"{options.case}: ok")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--rounds", type=int, default=1, help="power_cut: repeat for figures")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()
    options.tool = os.path.abspath(options.tool)
    if options.inside:
        return inside(options)

    needs, _, after = CASES[options.case]
    try:
        needs()
        prefix = namespace_command()
    except Skip as skip:
        print(f"skipped: {skip}")
        return SKIP
    work = tempfile.mkdtemp(prefix="corvalto-fs-")
    try:
        prepare(work)
        started = time.monotonic()
        code = subprocess.run(prefix + [sys.executable, os.path.abspath(__file__), "--tool", options.tool,
                                        "--rounds", str(options.rounds), "--inside", work, options.case],
                              stdin=subprocess.DEVNULL).returncode
        after(work)
        print(f"{options.case}: {time.monotonic() - started:.1f} s in the namespace")
        return code
    except AssertionError as failure:
        print(f"{options.case}: FAILED: {failure}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
