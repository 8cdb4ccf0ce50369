#!/usr/bin/env python3
"""`corvalto-update install` killed at every file-system-changing system call.

    crash_consistency.py --tool CORVALTO_UPDATE [--stride N | --runs N] [--on-disk] [--verbose] CASE

crash_swap   the install as it runs on a file system that swaps folders
             atomically (renameat2 with RENAME_EXCHANGE).
crash_moves  the same with the swap refused as by a file system without
             exchange support (renameat2 fails with EINVAL), so the install
             falls back on plain moves (the rename system call).

One install of a new package over an old bundle is traced once with strace to
list the installer's file-system-changing calls. Then, for each chosen call, a
fresh copy of the old bundle is installed over again under strace, which sends
SIGKILL on entry to that call: the calls before it have happened, it and those
after it have not. What the bundle path holds right after the kill is recorded
(the old tree, the new tree, nothing, or a mix of the two), then one complete
install runs without strace and must leave exactly the new tree, and nothing
else beside it (no .corvalto-staging-* or .corvalto-backup-* working folder,
no lock file), nor anything in the temporary directory TMPDIR names, which the
installer does not use. A mix right after a kill fails too;
nothing at the bundle path is allowed there only if the next install puts the
new bundle in its place.

strace counts `when=N` per system call and per traced process, not across the
set of calls it injects into: the N-th call of the set is therefore reached by
injecting into its own system call with its own rank among the installer's
calls of that name. The report numbers each kill point by its place in the
whole set and shows that rank after "#".

By default every call of a system call the install makes only a few times (the
working folders, their locks, the flush, the swap or the moves) is a kill
point, and the many per-file calls are sampled evenly, about --runs of them in
all; --stride 1 kills at every call (for figures: ten minutes or more a case).

Everything happens on a tmpfs of the test's own in a private mount namespace
(--on-disk: in the temporary directory's file system instead), so the
install's flush does not wait for whatever else the machine is writing. A kill
leaves the page cache intact: this is a crash of the process, not a power cut,
so what the flushes do is not seen here.

Exit 0 on success, 1 on failure, 77 (skipped) when strace is missing or may not
trace.
"""
import argparse
import collections
import hashlib
import math
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
BUNDLE = "Corvalto.app"
WORKING_PREFIXES = (".corvalto-staging-", ".corvalto-backup-")

# The system calls that change the file system (those strace knows on this
# architecture are used). open and openat change it only when they may create
# or truncate; the others are kept for the rank strace counts them by.
CHANGING_CALLS = (
    "mkdir", "mkdirat", "open", "openat", "creat", "write", "writev", "pwrite64", "pwritev",
    "ftruncate", "truncate", "fallocate", "fchmod", "fchmodat", "chmod", "fchown", "fchownat",
    "chown", "lchown", "utimensat", "futimesat", "utimes", "utime", "symlink", "symlinkat",
    "link", "linkat", "unlink", "unlinkat", "rmdir", "rename", "renameat", "renameat2",
    "fsync", "fdatasync", "syncfs", "sync", "flock",
)
OPENING_CALLS = {"open", "openat"}
# A system call made at most this often by one install has every call of it
# killed at, whatever the stride.
RARE_CALLS = 8

CASES = {
    "crash_swap": "the atomic swap",
    "crash_moves": "plain moves (renameat2 refused with EINVAL)",
}
REFUSE_EXCHANGE = "renameat2:error=EINVAL"


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise AssertionError(message)


# --- Bundles ---------------------------------------------------------------

def write_bundle(root, version, only):
    """A bundle of a few hundred small files in nested folders. Every file
    names `version`, and `only` adds a folder the other version lacks, so the
    old tree, the new tree and any mix of the two differ."""
    files = {
        "Contents/Info.plist": "<plist><dict><key>CFBundleIdentifier</key><string>br.com.corvalto.desktop</string>"
                               "<key>CFBundleExecutable</key><string>corvalto</string>"
                               f"<key>CFBundleVersion</key><string>{version}</string></dict></plist>\n",
        "Contents/MacOS/corvalto": f"#!/bin/sh\necho corvalto {version}\n",
        "Contents/Frameworks/Corvalto.framework/Versions/A/Corvalto": f"framework {version}\n",
    }
    for i in range(300):
        files[f"Contents/Resources/pack{i % 6}/part{i % 7}/item{i:03d}.txt"] = f"{version} item {i}\n" * (1 + i % 40)
    for i in range(12):
        files[f"Contents/Resources/{only}/note{i:02d}.txt"] = f"{version} {only} {i}\n"
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    os.chmod(os.path.join(root, "Contents/MacOS/corvalto"), 0o755)
    os.symlink("A", os.path.join(root, "Contents/Frameworks/Corvalto.framework/Versions/Current"))


def read_tree(root):
    """{relative path: (kind, mode, contents digest or link target)} for
    everything under `root`; None when nothing is at `root`."""
    if not os.path.lexists(root):
        return None
    tree = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry = ("file", mode, hashlib.sha256(f.read()).hexdigest())
            elif stat.S_ISLNK(st.st_mode):
                entry = ("link", 0, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                entry = ("dir", mode, "")
            else:
                entry = ("other", mode, "")
            tree[os.path.relpath(path, root)] = entry
    return tree


def state_of(bundle, trees):
    """"old", "new", "missing" or "mixed": what stands at `bundle`."""
    tree = read_tree(bundle)
    if tree is None:
        return "missing"
    for name in ("old", "new"):
        if tree == trees[name]:
            return name
    return "mixed"


def working_folders(*folders):
    return sorted(os.path.join(folder, name) for folder in folders for name in os.listdir(folder)
                  if name.startswith(WORKING_PREFIXES))


def strays(apps, tmp):
    """Whatever is in the temporary directory or beside the bundle but the bundle."""
    return sorted([os.path.join(tmp, name) for name in os.listdir(tmp)]
                  + [os.path.join(apps, name) for name in os.listdir(apps) if name != BUNDLE])


# --- strace ----------------------------------------------------------------

TRACE_LINE = re.compile(r"^(\d+)\s+(?:([a-z0-9_]+)\((.*)|\+\+\+ killed by (SIG[A-Z]+))")


def known_calls():
    """The CHANGING_CALLS strace knows here (it refuses a name it does not)."""
    known = []
    for name in CHANGING_CALLS:
        out = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", f"trace={name}", "true"],
                             capture_output=True, stdin=subprocess.DEVNULL)
        if out.returncode == 0:
            known.append(name)
    return known


def strace_options():
    """strace's options for every traced run: follow children, say nothing
    about attaching and exits. (Not --seccomp-bpf: strace then stops the
    installer in seccomp stops, where the kernel drops the injected signal.)"""
    if shutil.which("strace") is None:
        raise Skip("strace is not installed")
    options = ["-f", "-qq"]
    out = subprocess.run(["strace"] + options + ["-o", "/dev/null", "true"], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL)
    if out.returncode != 0:
        raise Skip(f"strace may not trace here (ptrace refused): {out.stderr.strip()}")
    return options


def read_trace(path):
    """The installer's own traced calls, in order, as (name, arguments and
    result) pairs; whether SIGKILL ended it; and the calls of every other
    process or thread in the trace by its id. The installer is the first
    process in the trace."""
    calls, killed, installer = [], False, None
    others = collections.defaultdict(list)
    with open(path) as f:
        for line in f:
            match = TRACE_LINE.match(line)
            if not match:
                continue
            pid, name, text, signal = match.groups()
            installer = installer or pid
            if pid != installer:
                others[pid].append(name or signal)
            elif signal:
                killed = signal == "SIGKILL"
            else:
                calls.append((name, text))
    return calls, killed, others


def changes_file_system(name, text):
    if name in OPENING_CALLS:
        return "O_CREAT" in text or "O_TRUNC" in text
    return name != "execve"


def kill_points(calls):
    """The file-system-changing calls as (name, rank among the installer's
    calls of that name, trace text): the rank is what strace's when= counts."""
    ranks = collections.Counter()
    points = []
    for name, text in calls:
        ranks[name] += 1
        if changes_file_system(name, text):
            points.append((name, ranks[name], text))
    return points


def choose(points, stride, runs):
    """Indexes into `points`: every `stride`-th, plus every call of a rare
    system call and the last call. Without --stride, the stride is such that
    about `runs` calls are chosen."""
    per_name = collections.Counter(name for name, _, _ in points)
    if stride is None:
        rare = sum(1 for name, _, _ in points if per_name[name] <= RARE_CALLS)
        stride = max(1, math.ceil(len(points) / max(1, runs - rare)))
    chosen = set(range(0, len(points), stride)) | {len(points) - 1}
    chosen |= {i for i, (name, _, _) in enumerate(points) if per_name[name] <= RARE_CALLS}
    return sorted(chosen), stride


# --- The runs --------------------------------------------------------------

class Installer:
    def __init__(self, options, work, calls):
        self.tool = options.tool
        self.package = os.path.join(work, "new.tar.gz")
        self.pristine = os.path.join(work, "old", BUNDLE)
        self.runs_folder = os.path.join(work, "runs")
        self.refuse_exchange = options.case == "crash_moves"
        self.calls = calls
        self.strace = options.strace
        os.mkdir(self.runs_folder)

    def fresh(self, label):
        """A folder holding a copy of the old bundle and a temporary directory."""
        base = os.path.join(self.runs_folder, label)
        apps, tmp = os.path.join(base, "apps"), os.path.join(base, "tmp")
        os.makedirs(apps)
        os.mkdir(tmp)
        shutil.copytree(self.pristine, os.path.join(apps, BUNDLE), symlinks=True)
        return base, apps, tmp

    def command(self, bundle):
        return [self.tool, "install", "--package", self.package, "--bundle", bundle]

    def environment(self, tmp, traced):
        # The update log goes beside the run's folders, not into the home folder.
        environment = dict(os.environ, TMPDIR=tmp, XDG_STATE_HOME=os.path.join(os.path.dirname(tmp), "state"))
        if traced:
            # LeakSanitizer (in a sanitizer build) needs ptrace itself, which strace holds.
            asan = environment.get("ASAN_OPTIONS")
            environment["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
        return environment

    def traced(self, bundle, tmp, trace, kill=None):
        """Runs the install under strace, tracing `self.calls`, with SIGKILL
        on entry to call `kill` = (name, rank) when given."""
        injections = []
        exchange = REFUSE_EXCHANGE if self.refuse_exchange else None
        if kill:
            name, rank = kill
            if exchange and name == "renameat2":
                injections.append(f"{exchange}:signal=SIGKILL:when={rank}")
                exchange = None
            else:
                injections.append(f"{name}:signal=SIGKILL:when={rank}")
        if exchange:
            injections.append(exchange)
        args = ["strace"] + self.strace + ["-o", trace, "-e", "trace=" + ",".join(self.calls + ["execve"])]
        for injection in injections:
            args += ["-e", "inject=" + injection]
        return subprocess.run(args + self.command(bundle), env=self.environment(tmp, True), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=120)

    def plain(self, bundle, tmp):
        return subprocess.run(self.command(bundle), env=self.environment(tmp, False), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)


def count(installer, case):
    """One traced install without a kill: the installer's calls, checked to
    take the path the case is about."""
    base, apps, tmp = installer.fresh("count")
    trace = os.path.join(base, "trace")
    out = installer.traced(os.path.join(apps, BUNDLE), tmp, trace)
    check(out.returncode == 0, f"the traced install succeeds: exit {out.returncode}, {out.stderr.strip()}")
    calls, _, others = read_trace(trace)
    calls = [(name, text.replace(base + os.sep, "")) for name, text in calls]
    # strace counts when= per thread: the kill points must all be the installer's own.
    # Its children (touch) start with an execve and are not the install.
    threads = [pid for pid, names in others.items() if names[0] != "execve"]
    check(not threads, f"the installer runs on one thread (other threads made calls: {threads})")
    exchanges = [text for name, text in calls if name == "renameat2"]
    renames = [text for name, text in calls if name in ("rename", "renameat")]
    if case == "crash_swap":
        if exchanges and all(" = 0" not in text for text in exchanges):
            raise Skip(f"this file system does not swap folders: {exchanges[0]}")
        check(len(exchanges) == 1 and "RENAME_EXCHANGE" in exchanges[0] and exchanges[0].endswith(" = 0"),
              f"the install swaps the bundle with one renameat2(RENAME_EXCHANGE): {exchanges}")
    else:
        check(len(exchanges) == 1 and "RENAME_EXCHANGE" in exchanges[0]
              and "= -1 EINVAL" in exchanges[0] and "(INJECTED)" in exchanges[0],
              f"the swap is refused with EINVAL: {exchanges}")
        check(len(renames) >= 2 and all(text.endswith(" = 0") for text in renames),
              f"the install falls back on plain moves: {renames}")
    trees = read_tree(os.path.join(apps, BUNDLE))
    shutil.rmtree(base)
    return calls, trees, [f"{name}({text}" for name, text in calls if name in ("renameat2", "rename", "renameat")]


def short(text, width=110):
    text = text.strip()
    return text if len(text) <= width else text[:width - 3] + "..."


def kill_run(installer, number, point, trees):
    """Kills an install at `point`, then completes one: what each left."""
    name, rank, text = point
    base, apps, tmp = installer.fresh(f"kill{number}")
    bundle = os.path.join(apps, BUNDLE)
    trace = os.path.join(base, "trace")
    out = installer.traced(bundle, tmp, trace, kill=(name, rank))
    calls, killed, _ = read_trace(trace)
    made = sum(1 for called, _ in calls if called == name)
    landed = killed and out.returncode == -9 and made == rank
    row = {
        "call": f"{number} {name} #{rank}: {short(text)}",
        "name": name,
        "killed": landed,
        "after_kill": state_of(bundle, trees),
        "left_by_kill": [os.path.basename(p) for p in working_folders(apps, tmp)],
    }
    if not landed:
        row["miss"] = f"exit {out.returncode}, killed {killed}, {made} calls of {name} made"
    follow = installer.plain(bundle, tmp)
    row["follow_exit"] = follow.returncode
    row["follow_error"] = follow.stderr.strip().splitlines()[-1] if follow.returncode and follow.stderr.strip() else ""
    row["after_follow"] = state_of(bundle, trees)
    row["leftovers"] = [os.path.relpath(p, base) for p in strays(apps, tmp)]
    shutil.rmtree(base)
    return row


def outcome(row):
    """What a run found, in words: runs that found the same are reported together."""
    words = [f"after the kill: {row['after_kill']}"]
    if row["left_by_kill"]:
        words.append("working folders " + ", ".join(sorted({p.rsplit("-", 1)[0] + "-*" for p in row["left_by_kill"]})))
    words.append(f"after one install: {row['after_follow']}")
    if row["follow_exit"]:
        words.append(f"exit {row['follow_exit']} ({row['follow_error']})")
    if row["leftovers"]:
        # Working folders by their kind, not their random names, so that runs group.
        kinds = {re.sub(r"(\.corvalto-[a-z]+-).*", r"\1*", p) for p in row["leftovers"]}
        words.append("left " + ", ".join(sorted(kinds)))
    if not row["killed"]:
        words.append(f"NOT KILLED: {row['miss']}")
    return "; ".join(words)


def failed(row):
    return (row["after_kill"] == "mixed" or row["after_follow"] != "new" or row["follow_exit"] != 0
            or bool(row["leftovers"]) or not row["killed"])


def report(case, points, chosen, stride, rows, seconds):
    tally = collections.Counter(row["after_kill"] for row in rows)
    after = collections.Counter(row["after_follow"] for row in rows)
    leftovers = sum(1 for row in rows if row["leftovers"])
    failures = sum(1 for row in rows if row["follow_exit"])
    missed = sum(1 for row in rows if not row["killed"])
    how = "every call" if stride == 1 else f"stride {stride} and every call of a rare system call"
    print(f"\n{case}: {CASES[case]}")
    print(f"  {len(points)} file-system-changing calls; {len(rows)} runs ({how}) in {seconds:.1f} s"
          + (f"; {missed} runs NOT KILLED where meant" if missed else ""))
    print(f"  {'right after the kill':<24} old {tally['old']:>5}  new {tally['new']:>5}  "
          f"missing {tally['missing']:>5}  mixed {tally['mixed']:>5}")
    print(f"  {'after one full install':<24} lost {after['missing']:>4}  mixed {after['mixed']:>5}  "
          f"old {after['old']:>5}  leftovers {leftovers:>5}  install failed {failures:>5}")

    # Runs in a row that found the same, as one line each.
    groups = []
    for row in rows:
        if groups and outcome(groups[-1][-1]) == outcome(row):
            groups[-1].append(row)
        else:
            groups.append([row])
    print("  by kill point:")
    for group in groups:
        first, last = group[0], group[-1]
        span = first["call"] if len(group) == 1 else f"{first['call']}\n      ... {last['call']}"
        names = ", ".join(sorted({row["name"] for row in group}))
        mark = "FAIL" if failed(first) else "ok  "
        print(f"    {mark} {len(group)} run(s) [{names}]: {outcome(first)}\n      {span}")


def run_case(options, work):
    calls_here = known_calls()
    trees = {}
    for version, only in (("old", "legacy"), ("new", "added")):
        write_bundle(os.path.join(work, version, BUNDLE), f"1.0.{3 if version == 'old' else 4}", only)
        trees[version] = read_tree(os.path.join(work, version, BUNDLE))
    subprocess.run(["tar", "-czf", os.path.join(work, "new.tar.gz"), "-C", os.path.join(work, "new"), BUNDLE],
                   check=True, stdin=subprocess.DEVNULL)

    installer = Installer(options, work, calls_here)
    calls, installed, swap_calls = count(installer, options.case)
    check(installed == trees["new"], "a complete traced install leaves the new tree")
    points = kill_points(calls)
    check(points, "the traced install made file-system-changing calls")
    chosen, stride = choose(points, options.stride, options.runs)
    per_name = collections.Counter(name for name, _, _ in points)
    print(f"{options.case}: the installer's file-system-changing calls: "
          + ", ".join(f"{name} {n}" for name, n in sorted(per_name.items())))
    for text in swap_calls:
        print(f"  {short(text, 160)}")

    started = time.monotonic()
    rows = []
    for index in chosen:
        row = kill_run(installer, index + 1, points[index], trees)
        rows.append(row)
        if options.verbose:
            print(f"  {row['call']}\n    {outcome(row)}", flush=True)
    seconds = time.monotonic() - started
    report(options.case, points, chosen, stride, rows, seconds)

    bad = [row for row in rows if failed(row)]
    check(not bad, f"{len(bad)} of {len(rows)} kill points leave a mixed bundle, or a bundle or working folders "
                   f"that one complete install does not put right (see above)")


def namespace_command():
    """A private mount namespace: as root directly, else as the mapped root of
    a user namespace; None where neither is allowed."""
    prefix = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        prefix[1:1] = ["--user", "--map-root-user"]
    if shutil.which("unshare") is None or subprocess.run(
            prefix + ["true"], capture_output=True, stdin=subprocess.DEVNULL).returncode != 0:
        return None
    return prefix


def inside(options, work):
    """Runs the case in `work`; 0, 1 or SKIP."""
    started = time.monotonic()
    try:
        options.strace = strace_options()
        run_case(options, work)
    except Skip as skip:
        print(f"skipped: {skip}")
        return SKIP
    except AssertionError as failure:
        print(f"{options.case}: FAILED: {failure}")
        return 1
    finally:
        print(f"{options.case}: {time.monotonic() - started:.1f} s in all")
    print(f"{options.case}: ok")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--stride", type=int, help="kill at every N-th call (1: every call)")
    parser.add_argument("--runs", type=int, default=150, help="without --stride: about this many runs")
    parser.add_argument("--on-disk", action="store_true",
                        help="work in the temporary directory's own file system instead of a private tmpfs")
    parser.add_argument("--verbose", action="store_true", help="print each run as it ends")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()
    options.tool = os.path.abspath(options.tool)
    if options.stride is not None and options.stride < 1:
        parser.error("--stride must be at least 1")

    if options.inside:
        # The install flushes the file system (syncfs): on a tmpfs of its own
        # that costs nothing, whatever else the machine is writing.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m,mode=0700", "corvalto-crash", options.inside],
                       check=True, stdin=subprocess.DEVNULL)
        return inside(options, options.inside)

    work = tempfile.mkdtemp(prefix="corvalto-crash-")
    try:
        prefix = None if options.on_disk else namespace_command()
        if prefix is None:
            print(f"{options.case}: working in {work} on the temporary directory's file system"
                  + ("" if options.on_disk else " (no private mount namespace here for a tmpfs)"))
            return inside(options, work)
        forwarded = [arg for arg in sys.argv[1:] if arg != options.case]
        return subprocess.run(prefix + [sys.executable, os.path.abspath(__file__), *forwarded,
                                        "--tool", options.tool, "--inside", work, options.case],
                              stdin=subprocess.DEVNULL).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
