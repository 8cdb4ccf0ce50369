/*
 * Covers the watch kept over a newly installed version and the way back when it does not start. A
 * SupervisedStart travels between processes as a command line, watch_start runs the program and
 * judges its health report, and supervise acts on the verdict. A good start removes the kept
 * folder; a bad one is recorded in the state folder, and the previous version is put back and
 * started. The fixture performs real installations in a scratch folder, and its swapper and
 * elevated runner decide which way the folders change places. An installation has to come before
 * supervise, since it creates the kept folder that supervise is given.
 */
#include "fixtures.h"

#include "updater/install/install.h"
#include "updater/log/update_log.h"
#include "updater/platform/elevated_script.h"
#include "updater/platform/system_platform.h"
#include "updater/supervise/command.h"
#include "updater/supervise/failed_release.h"
#include "updater/supervise/health.h"
#include "updater/supervise/supervisor.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvalto;
using namespace corvalto::testing;
using namespace corvalto::updater::supervise;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

namespace {

// An application folder: the program `corvalto` (a shell script), a file
// naming the version and one only this version has.
void make_app(fs::path const& path, std::string const& version, std::string const& program)
{
    // Needs the execute bit, because the watch starts this file itself.
    write_file(path / "corvalto", "#!/bin/sh\n" + program + "\n", fs::perms(0755));
    write_file(path / "version.txt", version);
    // The version is part of the file name, so a tree that mixes files of two versions differs
    // from both in its list of names.
    write_file(path / ("only-" + version + ".txt"), version, fs::perms(0600));
    write_file(path / "Info.plist", info_plist(test_bundle_id, "corvalto", version));
}

bool gone(pid_t pid)
{
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is the one error
    // that means it does not; EPERM would mean it does. A process that has ended but has not been
    // reaped still exists, so this also requires that someone collected it.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The test process's children that ended on their own (a healthy program
// that exits at once is not reaped by the watch).
void reap_children()
{
    // Waits for each child in turn until waitpid fails because none is left. A child that is still
    // running holds the test here until it ends.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
}

class SwitchableSwapper final : public updater::platform::Swapper {
public:
    Result<void> exchange(fs::path const& a, fs::path const& b) override
    {
        if (error)
            return fail_os(error);
        return m_real.exchange(a, b);
    }
    // The errno to fail with before any file is touched; 0 lets the real exchange run. In the
    // tables below EXDEV leads to plain moves, and EACCES or EPERM to the elevated runner.
    int error { 0 };

private:
    updater::platform::ExchangeSwapper m_real;
};

// Stands in for pkexec: runs the very script pkexec would run, as the user
// the test already is; or the user dismisses the prompt.
class ScriptElevated final : public updater::platform::ElevatedRunner {
public:
    // Without a helper each request is refused, which plays the dismissed prompt.
    explicit ScriptElevated(std::optional<fs::path> helper)
        : m_helper(std::move(helper))
    {
    }
    bool run(updater::platform::ElevatedMove const& move) override
    {
        ++calls;
        // Element 3 is the script, after pkexec, /bin/sh and -c. It runs through a real shell, so
        // its quoting and exit status are tested too.
        return m_helper && run_shell("/bin/sh -c " + quote(updater::platform::pkexec_command(*m_helper, move).at(3))) == 0;
    }
    int calls { 0 };

private:
    std::optional<fs::path> m_helper;
};

class RecordingLauncher final : public updater::platform::Launcher {
public:
    // Reports success and starts nothing; the tests look at the recorded command.
    Result<void> spawn(Argv const& argv) override
    {
        spawned.push_back(argv);
        return {};
    }
    Result<updater::platform::CommandOutcome> run(Argv const&) override { return {}; }
    std::vector<Argv> spawned;
};

}

TEST(SupervisorCommand, ReadsBackWhatItWrites)
{
    // The arguments are awkward on purpose: one looks like an option, one is a second --, one has
    // a space and one is empty. They must come back in place, so only the first -- may end the
    // options.
    SupervisedStart const start { .bundle = "/opt/corvalto",
        .program = "/opt/corvalto/corvalto",
        .kept = "/tmp/.corvalto-backup-Abc123",
        .from_version = "1.0.3",
        .to_version = "1.0.4-rc.1+build.5",
        .deadline = 30000ms,
        .arguments = { "--an-argument", "--", "two words", "" } };
    auto const command = supervisor_command(kept_supervisor(start.kept), start);
    // The supervisor runs from the kept copy of the previous version, so it does not depend on the
    // new version's files.
    EXPECT_EQ(command.front(), "/tmp/.corvalto-backup-Abc123/current_app/corvalto-supervisor");
    auto const read = parse_supervisor_command(command);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->bundle, start.bundle);
    EXPECT_EQ(read->program, start.program);
    EXPECT_EQ(read->kept, start.kept);
    EXPECT_EQ(read->from_version, start.from_version);
    EXPECT_EQ(read->to_version, start.to_version);
    EXPECT_EQ(read->deadline, start.deadline);
    EXPECT_EQ(read->arguments, start.arguments);
}

TEST(SupervisorCommand, RefusesAnythingElse)
{
    // A valid command line without program arguments. The cases refer to it by index: 2 is the
    // bundle, 4 the program, 10 the target version and 12 the deadline, each one place after its
    // option.
    Argv const good { "s", "--bundle", "/b", "--program", "/b/p", "--kept", "/k", "--from", "1.0.3", "--to", "1.0.4",
        "--deadline-ms", "500", "--" };
    // Changes a copy, so a case differs from the valid line in one element.
    auto with = [&](size_t index, std::string value) {
        auto argv = good;
        argv[index] = std::move(value);
        return argv;
    };
    struct Case {
        char const* label;
        Argv argv;
        // Some inputs break two rules, and the text shows which is found first. Writing --bundle
        // over --kept is reported as a repeated option, not as a missing --kept. A line that stops
        // after --bundle is reported for the missing value, not for the missing marker. A day has
        // 86400000 milliseconds, so 86400001 is the first deadline refused for its length.
        std::string message;
    } const cases[] = {
        { "no arguments marker", Argv(good.begin(), good.end() - 1), "The supervisor's command line has no \"--\" before the program's arguments." },
        { "unknown option", with(1, "--bundles"), "The supervisor does not know the option --bundles." },
        { "an option twice", with(5, "--bundle"), "The supervisor's --bundle is given twice." },
        { "a missing option", Argv { "s", "--bundle", "/b", "--" }, "The supervisor's --program is missing." },
        { "no value", Argv { "s", "--bundle" }, "The supervisor's --bundle has no value." },
        { "relative path", with(2, "b"), "The supervisor's --bundle must be an absolute path." },
        { "program elsewhere", with(4, "/other/p"), "The supervisor's --program must be directly inside its --bundle." },
        { "program deeper", with(4, "/b/bin/p"), "The supervisor's --program must be directly inside its --bundle." },
        { "not a version", with(10, "v1.0.4"), "The supervisor's --to must be a version." },
        { "deadline zero", with(12, "0"), "The supervisor's --deadline-ms must be a number of milliseconds up to a day." },
        { "deadline signed", with(12, "+5"), "The supervisor's --deadline-ms must be a number of milliseconds up to a day." },
        { "deadline too long", with(12, "86400001"), "The supervisor's --deadline-ms must be a number of milliseconds up to a day." },
    };
    // Shows first that the base line is accepted; otherwise the refusals below could come from a
    // fault they all share.
    ASSERT_TRUE(parse_supervisor_command(good).has_value());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const read = parse_supervisor_command(c.argv);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message, c.message);
    }
}

TEST(HealthChannel, DescriptorNumbersAreStrict)
{
    // Descriptors 0 to 2 are the standard streams, so the lowest number accepted is 3. Only plain
    // decimal digits without a leading zero, sign, space or trailing text count. 2147483647 is the
    // largest int and passes, while one more is refused instead of wrapping round.
    struct Case {
        char const* text;
        std::optional<int> fd;
    } const cases[] = {
        { "3", 3 },
        { "17", 17 },
        { "2147483647", 2147483647 },
        { "", std::nullopt },
        { "0", std::nullopt },
        { "2", std::nullopt },
        { "03", std::nullopt },
        { "+3", std::nullopt },
        { "-3", std::nullopt },
        { " 3", std::nullopt },
        { "3 ", std::nullopt },
        { "3x", std::nullopt },
        { "0x10", std::nullopt },
        { "2147483648", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_health_fd(c.text), c.fd);
    }
}

TEST(FailedReleaseRecord, ReadsTheVersionLineAndTheReason)
{
    struct Case {
        std::string text;
        // The first line must be a full version and nothing else, so a leading v, a trailing space
        // or a missing third number means no record. The reason may be absent. The last text is 6
        // + 4096 = 4102 bytes long and is refused although its first line is valid.
        std::optional<std::string> version;
        std::string reason;
    } const cases[] = {
        { "1.0.4\nThe new version exited with status 1.\n", "1.0.4", "The new version exited with status 1." },
        { "1.0.4", "1.0.4", "" },
        { "1.0.4-rc.1+b.2\n\n", "1.0.4-rc.1+b.2", "" },
        { "", std::nullopt, "" },
        { "v1.0.4\n", std::nullopt, "" },
        { "1.0.4 \n", std::nullopt, "" },
        { "1.0\n", std::nullopt, "" },
        { "1.0.4\n" + std::string(4096, 'x'), std::nullopt, "" },
    };
    for (auto const& c : cases) {
        // Shortened because the last case would put thousands of characters into the trace.
        SCOPED_TRACE(c.text.substr(0, 40));
        auto const record = parse_failed_release(c.text);
        ASSERT_EQ(record.has_value(), c.version.has_value());
        if (record) {
            EXPECT_EQ(record->version, *c.version);
            EXPECT_EQ(record->reason, c.reason);
        }
    }
}

TEST(FailedReleaseRecord, ReplacesTheRecordWholeInAPrivateFolder)
{
    ScratchDir scratch;
    // Neither level exists yet, so the first record has to create both folders.
    auto const folder = scratch.path() / "state" / "corvalto";
    EXPECT_FALSE(read_failed_release(folder).has_value());
    // The line break inside this reason must not damage the file, and the next call must replace
    // this record completely.
    ASSERT_TRUE(record_failed_release(folder, { "1.0.4", "first\nline" }).has_value());
    ASSERT_TRUE(record_failed_release(folder, { "1.0.5", "It hung." }).has_value());
    EXPECT_EQ(read_file(folder / failed_release_file), "1.0.5\nIt hung.\n");
    // The record is the sole file in the folder, so no temporary file from the replacement is left
    // behind.
    EXPECT_EQ(tree(folder), Argv { failed_release_file });
    for (auto const& path : { folder, folder.parent_path() })
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0700)) << path;
    auto const read = read_failed_release(folder);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->version, "1.0.5");
    EXPECT_EQ(refusal_text(read->version), "Version 1.0.5 did not start after an earlier update and is not installed again.");

    // A link or a folder in its place is no record.
    fs::remove(folder / failed_release_file);
    fs::create_directory(folder / failed_release_file);
    EXPECT_FALSE(read_failed_release(folder).has_value());
    fs::remove(folder / failed_release_file);
    // The link's target holds a valid record, so the link itself must be the ground for refusing
    // it.
    write_file(scratch.path() / "elsewhere", "1.0.6\n");
    fs::create_symlink(scratch.path() / "elsewhere", folder / failed_release_file);
    EXPECT_FALSE(read_failed_release(folder).has_value());

    // Nor is one another user owns (only root can make one here).
    if (::geteuid() == 0) {
        // The link has to go first, or the write would follow it and change the file elsewhere.
        fs::remove(folder / failed_release_file);
        write_file(folder / failed_release_file, "1.0.6\n");
        ASSERT_EQ(::chown((folder / failed_release_file).c_str(), 65534, 65534), 0);
        EXPECT_FALSE(read_failed_release(folder).has_value());
    }
}

TEST(FailedReleaseRecord, LivesInTheUsersStateFolder)
{
    // Copied into strings, because later setenv calls may invalidate the pointers that getenv
    // returned.
    auto const saved_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    auto const saved_state = std::getenv("XDG_STATE_HOME") ? std::optional<std::string>(std::getenv("XDG_STATE_HOME")) : std::nullopt;
    struct Case {
        // A null pointer means that the variable is unset, which is not the same as set but empty.
        // Both fall back to .local/state under HOME, and so does a relative path.
        char const* state;
        fs::path folder;
    } const cases[] = {
        { "/s", "/s/corvalto" },
        { nullptr, "/h/.local/state/corvalto" },
        { "", "/h/.local/state/corvalto" },
        { "relative", "/h/.local/state/corvalto" },
    };
    ::setenv("HOME", "/h", 1);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state ? c.state : "unset");
        if (c.state)
            ::setenv("XDG_STATE_HOME", c.state, 1);
        else
            ::unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(updater::log::user_state_folder(), c.folder);
    }
    // Puts back what the process had, since other tests share its environment. A variable that was
    // unset is unset again, not left empty.
    saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
    saved_state ? ::setenv("XDG_STATE_HOME", saved_state->c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
}

// A program's start as the supervisor sees it: each script notes its own
// process and those it starts in `pids`; none may outlive a failed start.
TEST(WatchStart, JudgesTheStartAndEndsWhatFailed)
{
    ScratchDir scratch;
    auto const program = scratch.path() / "program";
    auto const pids = scratch.path() / "pids";
    // The program learns from this variable which descriptor to report on. The text is pasted into
    // the scripts as the target of a redirection.
    std::string const fd = "\"$CORVALTO_HEALTH_FD\"";
    struct Case {
        char const* label;
        // The first script reports only if 'two words' arrives as one argument. The second splits
        // the report over two writes, which must be joined. A background sleep inherits the
        // channel and keeps it open, so the exit has to be noticed without waiting for the channel
        // to close. With setsid the sleep leaves the session, so ending the program's process
        // group alone would miss it.
        std::string script;
        std::string failure; // empty: healthy
    } const cases[] = {
        { "reports healthy", "[ \"$1\" = 'two words' ] && printf 'healthy\\n' >&" + fd, "" },
        { "reports in pieces, a little later", "sleep 0.1; printf heal >&" + fd + "; sleep 0.1; printf 'thy\\n' >&" + fd, "" },
        { "exits", "exit 3", "The new version exited with status 3 before it reported a healthy start." },
        { "aborts", "kill -ABRT $$", "The new version was killed by SIGABRT before it reported a healthy start." },
        { "stays silent", "sleep 30", "The new version did not report a healthy start within 400 ms." },
        { "closes the channel", "eval \"exec $CORVALTO_HEALTH_FD>&-\"; sleep 30",
            "The new version closed its health channel without reporting a healthy start." },
        { "says something else", "echo ready >&" + fd + "; sleep 30", "The new version sent an unexpected health report." },
        { "exits while a child holds the channel", "sleep 30 & echo $! >>" + quote(pids) + "; exit 4",
            "The new version exited with status 4 before it reported a healthy start." },
        { "leaves a process in another session", "setsid sleep 30 & echo $! >>" + quote(pids) + "; sleep 0.2; exit 5",
            "The new version exited with status 5 before it reported a healthy start." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The scripts append to this file, so process numbers from the previous case would
        // otherwise be checked again.
        fs::remove(pids);
        write_file(program, "#!/bin/sh\necho $$ >>" + quote(pids) + "\n" + c.script + "\n", fs::perms(0755));
        // The deadline is far shorter than the 30 second sleeps, so a silent program is still
        // running when the time is up.
        auto const verdict = watch_start(program, { "two words" }, 400ms);
        EXPECT_EQ(verdict.healthy, c.failure.empty());
        EXPECT_EQ(verdict.failure, c.failure);
        // The margin of one second leaves time to end the processes: with the 400 ms deadline, a
        // case may take 1.4 seconds.
        EXPECT_LE(verdict.took, 400ms + 1s);
        if (!c.failure.empty()) {
            // The file holds the script's own number and those of the processes it noted. They
            // must have been ended and reaped by the time the watch returns.
            std::istringstream started(read_file(pids));
            for (pid_t pid; started >> pid;)
                EXPECT_TRUE(gone(pid)) << pid;
        }
        reap_children();
    }
    // A program that cannot be started gives a failure text of its own with the system's error,
    // instead of running into the deadline.
    auto const missing = watch_start(scratch.path() / "missing", {}, 400ms);
    EXPECT_EQ(missing.failure, "The new version could not be started: No such file or directory (os error 2)");
}

// The whole supervision after a real installation that kept the previous
// folder, on each way of putting it back.
class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_apps);
        fs::create_directories(m_tmp);
        make_app(m_bundle, "1.0.3", "exit 0");
        // The reference copy lies outside the two folders that strays looks at, so it does not
        // count as something left behind.
        fs::copy(m_bundle, m_pristine, fs::copy_options::recursive);
    }
    void TearDown() override { reap_children(); }

    updater::platform::Platform platform()
    {
        // Built again on each call, so a test can point m_elevated at another runner between the
        // installation and the supervision.
        return { m_swapper, m_mover, m_toucher, *m_elevated, m_main_thread, std::nullopt };
    }

    // Installs 1.0.4, whose program runs `program`, keeping 1.0.3.
    fs::path install_keeping(std::string const& program, updater::install::KeepPrevious keep = updater::install::KeepPrevious::Yes)
    {
        auto const build = m_scratch.path() / "build" / "app";
        // Clears the previous build, so the package contains only the files made here.
        fs::remove_all(build);
        make_app(build, "1.0.4", program);
        auto const package = pack_folder(build);
        auto p = platform();
        auto const installed = updater::install::install(package, m_bundle, p, { .keep_previous = keep });
        EXPECT_TRUE(installed.has_value()) << installed.error().message;
        // An empty path means that nothing was kept, either because the installation failed, which
        // is already reported above, or because it was not asked to keep anything.
        return installed ? installed->kept_previous.value_or(fs::path {}) : fs::path {};
    }

    int supervise(fs::path const& kept)
    {
        // The versions must match what SetUp and install_keeping put in place. The deadline is not
        // reached in these tests, because their programs exit at once.
        SupervisedStart const start { .bundle = m_bundle,
            .program = m_bundle / "corvalto",
            .kept = kept,
            .from_version = "1.0.3",
            .to_version = "1.0.4",
            .deadline = 2s,
            .arguments = { "--flag" } };
        auto p = platform();
        SupervisorServices services { p, m_launcher, m_state };
        // Each event becomes one line, such as "rollback ok: " followed by its outcome, so order
        // and result are compared together.
        return updater::supervise::supervise(start, services, [&](SupervisorEvent const& event) {
            EXPECT_EQ(event.from_version, "1.0.3");
            EXPECT_EQ(event.to_version, "1.0.4");
            m_events.push_back(event.step + (event.succeeded ? " ok: " : " failed: ") + event.outcome);
        });
    }

    // Whatever is in the temporary directory or beside the bundle.
    std::vector<fs::path> strays() const
    {
        // Directory order is not defined, so a comparison with the result is reliable only for at
        // most one stray path, which is all the tests expect.
        std::vector<fs::path> found;
        for (auto const& area : { m_tmp, m_apps }) {
            for (auto const& entry : fs::directory_iterator(area)) {
                if (entry.path() != m_bundle)
                    found.push_back(entry.path());
            }
        }
        return found;
    }

    // Must stay ahead of the path members: they are initialised in the order of declaration and
    // build their values from it, and m_bundle in turn from m_apps.
    ScratchDir m_scratch;
    fs::path m_apps { m_scratch.path() / "apps" };
    fs::path m_tmp { m_scratch.path() / "tmp" };
    fs::path m_bundle { m_apps / "corvalto" };
    fs::path m_pristine { m_scratch.path() / "pristine" };
    // Not created in SetUp, so its existence after a run shows that a failure was recorded.
    fs::path m_state { m_scratch.path() / "state" };
    SwitchableSwapper m_swapper;
    updater::platform::RenameMover m_mover;
    updater::platform::CommandToucher m_toucher;
    ScriptElevated m_refused { std::nullopt };
    // A pointer, so a case can change the runner. The default refuses, which makes an unexpected
    // request for administrator rights fail.
    updater::platform::ElevatedRunner* m_elevated { &m_refused };
    InlineMainThreadRunner m_main_thread;
    RecordingLauncher m_launcher;
    std::vector<std::string> m_events;
};

TEST_F(SupervisorTest, InstallationKeepsThePreviousFolderOnEveryPath)
{
    ScriptElevated real_helper(swap_helper_path());
    auto const refusing = m_scratch.path() / "refusing-swap";
    // Answers as a helper whose exchange did not work, which sends the script into its branch of
    // plain moves.
    write_file(refusing, "#!/bin/sh\nprintf failed\n", fs::perms(0755));
    ScriptElevated refusing_helper(refusing);
    struct Case {
        char const* label;
        int swap_error;
        updater::platform::ElevatedRunner* elevated;
    } const cases[] = {
        { "swap", 0, &m_refused },
        { "plain moves", EXDEV, &m_refused },
        { "administrator rights, swap", EACCES, &real_helper },
        { "administrator rights, moves", EACCES, &refusing_helper },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The previous case leaves the new version's folder or none behind, so the old version is
        // copied in afresh.
        fs::remove_all(m_bundle);
        fs::copy(m_pristine, m_bundle, fs::copy_options::recursive);
        m_swapper.error = c.swap_error;
        m_elevated = c.elevated;
        auto const kept = install_keeping("exit 0");
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(read_file(m_bundle / "version.txt"), "1.0.4");
        // The old tree must be kept whole, whichever way it was moved.
        EXPECT_EQ(snapshot(kept / updater::install::backup_name), snapshot(m_pristine));
        // A link beside the kept tree records which bundle it came from.
        EXPECT_EQ(fs::read_symlink(kept / updater::install::origin_name), m_bundle);
        // The kept folder is all that remains, so the staging folder is gone on each route.
        EXPECT_EQ(strays(), std::vector<fs::path> { kept });
        // Like any working folder, the next installation clears it.
        install_keeping("exit 0", updater::install::KeepPrevious::No);
        EXPECT_EQ(strays(), std::vector<fs::path> {});
    }
}

TEST_F(SupervisorTest, AHealthyStartRemovesTheKeptFolder)
{
    // Reports health only if --flag reaches the program, so the passing on of arguments is tested
    // as well.
    auto const kept = install_keeping("[ \"$1\" = --flag ] && printf 'healthy\\n' >&\"$CORVALTO_HEALTH_FD\"");
    EXPECT_EQ(supervise(kept), 0);
    EXPECT_EQ(read_file(m_bundle / "version.txt"), "1.0.4");
    EXPECT_EQ(strays(), std::vector<fs::path> {});
    // A good start writes no record, so not even the state folder appears.
    EXPECT_FALSE(fs::exists(m_state));
    // The program that was watched is already the running application, so nothing more is started.
    EXPECT_EQ(m_launcher.spawned, std::vector<Argv> {});
    ASSERT_EQ(m_events.size(), 1u);
    // Compares the beginning alone, because the text ends with the time taken, which differs
    // between runs.
    EXPECT_TRUE(m_events[0].starts_with("health ok: Version 1.0.4 started; the previous version's folder was removed in ")) << m_events[0];
}

// A start that fails puts 1.0.3 back byte for byte, by the swap, by plain
// moves, or with administrator rights, and starts it; with the password
// prompt dismissed, 1.0.4 stays and so does the kept folder.
TEST_F(SupervisorTest, AFailedStartPutsThePreviousVersionBack)
{
    ScriptElevated real_helper(swap_helper_path());
    auto const refusing = m_scratch.path() / "refusing-swap";
    write_file(refusing, "#!/bin/sh\nprintf failed\n", fs::perms(0755));
    ScriptElevated refusing_helper(refusing);
    std::string const health_failure = "health failed: The new version exited with status 1 before it reported a healthy start.";
    struct Case {
        char const* label;
        int swap_error;
        updater::platform::ElevatedRunner* elevated;
        // Whether the previous version is expected to be in place again afterwards.
        bool back;
    } const cases[] = {
        { "swap", 0, &m_refused, true },
        { "plain moves", EXDEV, &m_refused, true },
        { "administrator rights, swap", EPERM, &real_helper, true },
        { "administrator rights, moves", EACCES, &refusing_helper, true },
        { "administrator rights refused", EACCES, &m_refused, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_bundle);
        fs::remove_all(m_state);
        fs::copy(m_pristine, m_bundle, fs::copy_options::recursive);
        // The installation goes through the plain swap in each case. The error is set only after
        // it, so it affects the rollback alone.
        m_swapper.error = 0;
        auto const kept = install_keeping("exit 1");
        m_swapper.error = c.swap_error;
        m_elevated = c.elevated;
        m_launcher.spawned.clear();
        m_events.clear();

        // The result tells whether the old version came back, not whether the new one started: 0
        // after a rollback, 1 when the failed version had to stay.
        EXPECT_EQ(supervise(kept), c.back ? 0 : 1);
        // The record is there even when the rollback is refused, so it does not depend on the
        // folders having changed places.
        EXPECT_EQ(read_file(m_state / failed_release_file), "1.0.4\nThe new version exited with status 1 before it reported a healthy start.\n");
        if (c.back) {
            EXPECT_EQ(snapshot(m_bundle), snapshot(m_pristine));
            EXPECT_EQ(strays(), std::vector<fs::path> {});
            // The old version gets the same arguments that the failed one was given.
            EXPECT_EQ(m_launcher.spawned, (std::vector<Argv> { { m_bundle / "corvalto", "--flag" } }));
            EXPECT_EQ(m_events, (std::vector<std::string> { health_failure, "rollback ok: Version 1.0.3 is back in place." }));
        } else {
            EXPECT_EQ(read_file(m_bundle / "version.txt"), "1.0.4");
            EXPECT_EQ(snapshot(kept / updater::install::backup_name), snapshot(m_pristine));
            // The version left in place has just failed, so it is not started again.
            EXPECT_EQ(m_launcher.spawned, std::vector<Argv> {});
            EXPECT_EQ(m_events, (std::vector<std::string> { health_failure, "rollback failed: The previous version could not be put back: Failed to move the new app into place" }));
            fs::remove_all(kept);
        }
    }
}

// With the kept folder gone (cleared by another installation) or held by
// another process, there is nothing to go back to.
TEST_F(SupervisorTest, WithoutTheKeptFolderTheNewVersionStartsUnwatched)
{
    for (bool held : { false, true }) {
        SCOPED_TRACE(held ? "held" : "gone");
        m_launcher.spawned.clear();
        m_events.clear();
        // This program would fail a watched start and bring a rollback. That the new version stays
        // and no failure is reported shows that it was not watched. The second round installs over
        // the folder left by the first, which makes no difference to what is checked.
        auto const kept = install_keeping("exit 1");
        std::optional<int> lock;
        if (held) {
            // A flock belongs to this one opening of the folder, so another opening conflicts with
            // it even inside the same process. That is how the test can play the other process.
            lock = ::open(kept.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_EQ(::flock(*lock, LOCK_EX), 0);
        } else {
            fs::remove_all(kept);
        }
        // Starting the new version without a watch counts as success, because no start was seen to
        // fail.
        EXPECT_EQ(supervise(kept), 0);
        EXPECT_EQ(read_file(m_bundle / "version.txt"), "1.0.4");
        EXPECT_EQ(m_launcher.spawned, (std::vector<Argv> { { m_bundle / "corvalto", "--flag" } }));
        EXPECT_EQ(m_events, std::vector<std::string> { "health ok: The previous version is not at hand: 1.0.4 was started unwatched." });
        // A folder that another process holds must be left where it is.
        EXPECT_EQ(fs::exists(kept), held);
        if (lock)
            ::close(*lock);
    }
}
