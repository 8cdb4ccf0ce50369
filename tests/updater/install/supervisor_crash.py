#!/usr/bin/env python3
"""`corvalto-supervisor` killed at every file-system-changing system call.

    supervisor_crash.py --supervisor SUPERVISOR --tool CORVALTO_UPDATE [--stride N | --runs N] [--verbose] CASE

rollback_swap   the new version exits at once; the supervisor puts the
                previous one back with one renameat2(RENAME_EXCHANGE).
rollback_moves  the same with the exchange refused (EINVAL, as by a file
                system without it): plain moves through the kept folder.
healthy         the new version reports a healthy start; the supervisor
                removes the kept folder.

Each run starts from what an installation that kept the previous folder
leaves: the application folder holding the new version, and beside it a
backup working folder holding the previous one as `current_app` with its
`origin` link. The supervisor is traced once to list its
file-system-changing calls (tests/updater/install/crash_consistency.py explains how
strace counts them), then killed with SIGKILL on entry to each chosen call.
Right after the kill the application folder must hold one version whole (or,
between the two plain moves, nothing, with the previous version whole in the
kept folder), and the record of the failed version must be absent or whole.
Then one complete `corvalto-update install` of the new version must succeed
and leave exactly the new tree and no working folder anywhere.

Only the supervisor is traced: the programs it starts (small scripts) run
untraced. Everything happens on a private tmpfs where one can be mounted.

Exit 0 on success, 1 on failure, 77 (skipped) when strace is missing or may
not trace.
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import crash_consistency as crash  # noqa: E402

APP = "corvalto"
KEPT = ".corvalto-backup-Kept01"
PROGRAMS = {
    "fails": "#!/bin/sh\nexit 1\n",
    "healthy": "#!/bin/sh\nprintf 'healthy\\n' >&\"$CORVALTO_HEALTH_FD\"\n",
    "previous": "#!/bin/sh\nexit 0\n",
}
CASES = {
    "rollback_swap": ("fails", None, "the new version fails; the previous one goes back by the swap"),
    "rollback_moves": ("fails", crash.REFUSE_EXCHANGE, "the same with the exchange refused (plain moves)"),
    "healthy": ("healthy", None, "the new version starts; the kept folder is removed"),
}
REASON = "The new version exited with status 1 before it reported a healthy start."


# Without -f, strace writes no process number before each call.
TRACE_LINE = re.compile(r"^(?:([a-z0-9_]+)\((.*)|\+\+\+ killed by (SIG[A-Z]+))")


def read_trace(path):
    """The supervisor's traced calls as (name, arguments and result), and
    whether SIGKILL ended it."""
    calls, killed = [], False
    with open(path) as f:
        for line in f:
            match = TRACE_LINE.match(line)
            if match and match.group(3):
                killed = match.group(3) == "SIGKILL"
            elif match:
                calls.append((match.group(1), match.group(2)))
    return calls, killed


def write_app(root, version, only, program):
    crash.write_bundle(root, version, only)
    with open(os.path.join(root, APP), "w") as f:
        f.write(program)
    os.chmod(os.path.join(root, APP), 0o755)


class Supervisor:
    def __init__(self, options, work, calls):
        self.options = options
        self.calls = calls
        self.new_program, self.inject, _ = CASES[options.case]
        self.old = os.path.join(work, "old", APP)
        self.new = os.path.join(work, "new", APP)
        self.package = os.path.join(work, "new.tar.gz")
        self.runs = os.path.join(work, "runs")
        os.mkdir(self.runs)

    def fresh(self, label):
        """The application folder with the new version, the kept folder with
        the previous one, a temporary directory and a state folder."""
        base = os.path.join(self.runs, label)
        apps, tmp, state = (os.path.join(base, name) for name in ("apps", "tmp", "state"))
        for folder in (apps, tmp, state):
            os.makedirs(folder)
        bundle = os.path.join(apps, APP)
        shutil.copytree(self.new, bundle, symlinks=True)
        kept = os.path.join(apps, KEPT)
        os.mkdir(kept, 0o700)
        os.symlink(bundle, os.path.join(kept, "origin"))
        shutil.copytree(self.old, os.path.join(kept, "current_app"), symlinks=True)
        return base, bundle, kept, apps, tmp, state

    def command(self, bundle, kept):
        return [self.options.supervisor, "--bundle", bundle, "--program", os.path.join(bundle, APP), "--kept", kept,
                "--from", "1.0.3", "--to", "1.0.4", "--deadline-ms", "10000", "--", "--an-argument"]

    def environment(self, tmp, state):
        environment = dict(os.environ, TMPDIR=tmp, XDG_STATE_HOME=state)
        asan = environment.get("ASAN_OPTIONS")
        environment["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
        return environment

    def traced(self, run, trace, kill=None):
        base, bundle, kept, apps, tmp, state = run
        injections = []
        exchange = self.inject
        if kill:
            name, rank = kill
            if exchange and name == "renameat2":
                injections.append(f"{exchange}:signal=SIGKILL:when={rank}")
                exchange = None
            else:
                injections.append(f"{name}:signal=SIGKILL:when={rank}")
        if exchange:
            injections.append(exchange)
        # Without -f: the programs the supervisor starts are not traced.
        args = ["strace", "-qq", "-o", trace, "-e", "trace=" + ",".join(self.calls + ["execve"])]
        for injection in injections:
            args += ["-e", "inject=" + injection]
        return subprocess.run(args + self.command(bundle, kept), env=self.environment(tmp, state),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)

    def install(self, run):
        base, bundle, kept, apps, tmp, state = run
        return subprocess.run([self.options.tool, "install", "--package", self.package, "--bundle", bundle],
                              env=dict(os.environ, TMPDIR=tmp), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)


def record_state(state):
    """"none", "whole" or "broken": the record of the failed version."""
    path = os.path.join(state, "corvalto", "failed-release")
    if not os.path.lexists(path):
        return "none"
    with open(path) as f:
        return "whole" if f.read() == "1.0.4\n" + REASON + "\n" else "broken"


def count(supervisor, trees):
    run = supervisor.fresh("count")
    trace = os.path.join(run[0], "trace")
    out = supervisor.traced(run, trace)
    crash.check(out.returncode == 0, f"the traced supervisor succeeds: exit {out.returncode}, {out.stderr.strip()}")
    calls, _ = read_trace(trace)
    calls = [(name, text.replace(run[0] + os.sep, "")) for name, text in calls]
    exchanges = [text for name, text in calls if name == "renameat2"]
    renames = [text for name, text in calls if name in ("rename", "renameat")]
    case = supervisor.options.case
    expected = "old" if case.startswith("rollback") else "new"
    crash.check(crash.state_of(run[1], trees) == expected, f"a whole supervision leaves the {expected} tree")
    crash.check(not crash.working_folders(run[3], run[4]), "and no working folder")
    if case == "rollback_swap":
        if exchanges and all(" = 0" not in text for text in exchanges):
            raise crash.Skip(f"this file system does not swap folders: {exchanges[0]}")
        crash.check(len(exchanges) == 1 and exchanges[0].endswith(" = 0"), f"one exchange: {exchanges}")
    elif case == "rollback_moves":
        crash.check(len(exchanges) == 1 and "(INJECTED)" in exchanges[0] and len(renames) >= 2,
                    f"the exchange is refused and plain moves follow: {exchanges} {renames}")
    else:
        crash.check(not exchanges and not renames, f"nothing is moved: {exchanges} {renames}")
    shutil.rmtree(run[0])
    return calls


def kill_run(supervisor, number, point, trees):
    name, rank, text = point
    run = supervisor.fresh(f"kill{number}")
    base, bundle, kept, apps, tmp, state = run
    trace = os.path.join(base, "trace")
    out = supervisor.traced(run, trace, kill=(name, rank))
    calls, killed = read_trace(trace)
    made = sum(1 for called, _ in calls if called == name)
    after = crash.state_of(bundle, trees)
    previous_kept = crash.read_tree(os.path.join(kept, "current_app")) == trees["old"]
    row = {
        "call": f"{number} {name} #{rank}: {crash.short(text)}",
        "name": name,
        "killed": killed and out.returncode == -9 and made == rank,
        "after_kill": after,
        "record": record_state(state),
        # Nothing in place is fine only while the kept folder holds the
        # previous version for the next installation to put back.
        "whole": after in ("old", "new") or (after == "missing" and previous_kept),
    }
    follow = supervisor.install(run)
    row["follow_exit"] = follow.returncode
    row["follow_error"] = follow.stderr.strip().splitlines()[-1] if follow.returncode and follow.stderr.strip() else ""
    row["after_follow"] = crash.state_of(bundle, trees)
    row["leftovers"] = [os.path.relpath(p, base) for p in crash.working_folders(apps, tmp)]
    shutil.rmtree(base)
    return row


def failed(row):
    return (not row["killed"] or not row["whole"] or row["record"] == "broken" or row["follow_exit"] != 0
            or row["after_follow"] != "new" or bool(row["leftovers"]))


def outcome(row):
    words = [f"after the kill: {row['after_kill']}, record {row['record']}",
             f"after one install: {row['after_follow']}"]
    if row["follow_exit"]:
        words.append(f"exit {row['follow_exit']} ({row['follow_error']})")
    if row["leftovers"]:
        words.append("left " + ", ".join(row["leftovers"]))
    if not row["killed"]:
        words.append("NOT KILLED where meant")
    return "; ".join(words)


def run_case(options, work):
    trees = {}
    for version, only in (("old", "legacy"), ("new", "added")):
        program = PROGRAMS["previous"] if version == "old" else PROGRAMS[CASES[options.case][0]]
        write_app(os.path.join(work, version, APP), "1.0.3" if version == "old" else "1.0.4", only, program)
        trees[version] = crash.read_tree(os.path.join(work, version, APP))
    subprocess.run(["tar", "-czf", os.path.join(work, "new.tar.gz"), "-C", os.path.join(work, "new"), APP],
                   check=True, stdin=subprocess.DEVNULL)

    supervisor = Supervisor(options, work, crash.known_calls())
    points = crash.kill_points(count(supervisor, trees))
    chosen, stride = crash.choose(points, options.stride, options.runs)
    per_name = collections.Counter(name for name, _, _ in points)
    print(f"{options.case}: {CASES[options.case][2]}; the supervisor's file-system-changing calls: "
          + ", ".join(f"{name} {n}" for name, n in sorted(per_name.items())))

    started = time.monotonic()
    rows = []
    for index in chosen:
        row = kill_run(supervisor, index + 1, points[index], trees)
        rows.append(row)
        if options.verbose:
            print(f"  {row['call']}\n    {outcome(row)}", flush=True)
    tally = collections.Counter(row["after_kill"] for row in rows)
    print(f"  {len(rows)} runs (stride {stride}) in {time.monotonic() - started:.1f} s; right after the kill: "
          + ", ".join(f"{state} {n}" for state, n in sorted(tally.items())))
    groups = []
    for row in rows:
        if groups and outcome(groups[-1][-1]) == outcome(row):
            groups[-1].append(row)
        else:
            groups.append([row])
    for group in groups:
        mark = "FAIL" if failed(group[0]) else "ok  "
        span = group[0]["call"] if len(group) == 1 else f"{group[0]['call']}\n      ... {group[-1]['call']}"
        print(f"    {mark} {len(group)} run(s): {outcome(group[0])}\n      {span}")
    bad = [row for row in rows if failed(row)]
    crash.check(not bad, f"{len(bad)} of {len(rows)} kill points leave a broken application folder or record, or "
                         f"what one complete install does not put right (see above)")


def inside(options, work):
    try:
        crash.strace_options()
        run_case(options, work)
    except crash.Skip as skip:
        print(f"skipped: {skip}")
        return crash.SKIP
    except AssertionError as failure:
        print(f"{options.case}: FAILED: {failure}")
        return 1
    print(f"{options.case}: ok")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--supervisor", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--stride", type=int, help="kill at every N-th call (1: every call)")
    parser.add_argument("--runs", type=int, default=80, help="without --stride: about this many runs")
    parser.add_argument("--verbose", action="store_true", help="print each run as it ends")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()
    options.supervisor = os.path.abspath(options.supervisor)
    options.tool = os.path.abspath(options.tool)
    if options.stride is not None and options.stride < 1:
        parser.error("--stride must be at least 1")
    if options.inside:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m,mode=0700", "corvalto-crash", options.inside],
                       check=True, stdin=subprocess.DEVNULL)
        return inside(options, options.inside)

    work = tempfile.mkdtemp(prefix="corvalto-supervisor-crash-")
    try:
        prefix = crash.namespace_command()
        if prefix is None:
            return inside(options, work)
        forwarded = [arg for arg in sys.argv[1:] if arg != options.case]
        return subprocess.run(prefix + [sys.executable, os.path.abspath(__file__), *forwarded,
                                        "--supervisor", options.supervisor, "--tool", options.tool,
                                        "--inside", work, options.case], stdin=subprocess.DEVNULL).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
