/*
 * Checks how the new version is started once an update is in place. plan_relaunch turns an
 * executable path and an argument list into a plan, launch carries it out through a Launcher, and
 * restart chooses the moment: after the event loop has ended, or at once. RecordingLauncher
 * replaces process creation and FakeLoop the event loop, so no application is started. Both write
 * to standard error, and the order of those lines is the order of the steps that the later tests
 * match.
 */
#include "fixtures.h"

#include "updater/relaunch/relaunch.h"

#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace corvalto;
using namespace corvalto::updater::relaunch;
using namespace corvalto::testing;
using Kind = RelaunchPlan::Kind;
using Argv = std::vector<std::string>;

namespace {

// Records what would be started; `open` answers with `open_status`.
class RecordingLauncher final : public updater::platform::Launcher {
public:
    // Records the command before it decides, so a refused start still appears in the list and on
    // standard error. The tests for failed starts rely on seeing the attempt.
    corvalto::Result<void> spawn(Argv const& argv) override
    {
        spawned.push_back(argv);
        report("spawn", argv);
        if (!spawn_starts || argv.at(0) == refuse_spawn_of)
            return corvalto::fail("No such file or directory (os error 2)");
        return {};
    }
    // Reports that the command ran and ended with open_status. The two settings that refuse a
    // spawn have no effect here.
    corvalto::Result<updater::platform::CommandOutcome> run(Argv const& argv) override
    {
        ran.push_back(argv);
        report("run", argv);
        return updater::platform::CommandOutcome { open_status, "" };
    }

    // Exit status given back by run: 0 means that open worked, and the tests use 1 to push launch
    // to its fallback.
    int open_status { 0 };
    bool spawn_starts { true };
    std::string refuse_spawn_of; // refuses only this executable
    std::vector<Argv> spawned;
    std::vector<Argv> ran;

private:
    // Death tests see only the child's standard error.
    static void report(char const* what, Argv const& argv)
    {
        // One line per command, with arguments joined by single spaces. An argument that contains
        // a space cannot be told from two arguments in this form; the recorded lists keep them
        // apart.
        std::string line = what;
        for (auto const& arg : argv)
            line += " " + arg;
        std::fprintf(stderr, "%s\n", line.c_str());
    }
};

}

TEST(RelaunchPlan, FollowsTheBundleRule)
{
    // The first element names a path that no plan may contain: the program comes from the
    // executable argument, and only the elements after the first are passed on.
    Argv const argv { "/ignored/argv0", "--flag", "two words" };
    struct Case {
        char const* label;
        std::optional<fs::path> executable;
        // The kind follows from the path alone, since none of these files is created here. The
        // program must lie in Contents/MacOS with exactly that spelling, so lower-case contents
        // gives a direct start.
        Kind kind;
        Argv open_command;
        // Holds the Info.plist path for a bundle and the program's path otherwise; the check below
        // picks the plan's member by kind.
        fs::path executable_or_plist;
    } const cases[] = {
        { "inside a bundle", "/Applications/Corvalto.app/Contents/MacOS/corvalto", Kind::Bundle,
            { "/usr/bin/open", "-n", "/Applications/Corvalto.app", "--args", "--flag", "two words" },
            "/Applications/Corvalto.app/Contents/Info.plist" },
        { "outside a bundle", "/opt/corvalto/bin/corvalto", Kind::Direct, {}, "/opt/corvalto/bin/corvalto" },
        { "names compared exactly", "/x/Corvalto.app/contents/MacOS/corvalto", Kind::Direct, {}, "/x/Corvalto.app/contents/MacOS/corvalto" },
        { "MacOS not under Contents", "/x/Other/MacOS/corvalto", Kind::Direct, {}, "/x/Other/MacOS/corvalto" },
        { "executable unknown", std::nullopt, Kind::Nothing, {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const plan = plan_relaunch(c.executable, argv);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.open_command, c.open_command);
        EXPECT_EQ(c.kind == Kind::Bundle ? plan.info_plist : plan.executable, c.executable_or_plist);
        // With no known executable there is nothing to start, so the arguments of such a plan are
        // left open.
        if (c.kind != Kind::Nothing) {
            EXPECT_EQ(plan.arguments, (Argv { "--flag", "two words" }));
        }
    }
}

TEST(Relaunch, StartsTheNewInstanceAsThePlanSays)
{
    ScratchDir scratch;
    auto const bundle = scratch.path() / "Corvalto.app";
    make_bundle(bundle, "1.0.4");
    auto const renamed = scratch.path() / "Renamed.app";
    make_bundle(renamed, "1.0.4");
    // Names a program other than the running one, and with a space in it. The fallback has to read
    // this value; reusing the running program's path would give the wrong name.
    write_file(renamed / "Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>Corvalto Helper</string></dict></plist>");
    auto const no_name = scratch.path() / "NoName.app";
    make_bundle(no_name, "1.0.4");
    // The key is present but holds a number, which must count as having no name.
    write_file(no_name / "Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><integer>3</integer></dict></plist>");
    auto const no_plist = scratch.path() / "NoPlist.app";
    // Only the folders exist, so the path still looks like a bundle while there is no Info.plist
    // to read.
    fs::create_directories(no_plist / "Contents/MacOS");

    Argv const argv { "corvalto", "-v" };
    // Empty, meaning that launch succeeds and leaves no failure text to compare.
    std::optional<std::string> const started;
    struct Case {
        char const* label;
        std::optional<fs::path> executable;
        int open_status;
        bool spawn_starts;
        // The direct starts expected. Empty when open did the work, or when open failed and no
        // program name could be read.
        std::vector<Argv> spawned;
        std::optional<std::string> failure;
    } const cases[] = {
        { "open succeeds", bundle / "Contents/MacOS/corvalto", 0, true, {}, started },
        { "open fails: CFBundleExecutable", bundle / "Contents/MacOS/corvalto", 1, true,
            { { (bundle / "Contents/MacOS/corvalto").native(), "-v" } }, started },
        { "open fails: another executable name", renamed / "Contents/MacOS/corvalto", 1, true,
            { { (renamed / "Contents/MacOS/Corvalto Helper").native(), "-v" } }, started },
        { "open fails: no text value", no_name / "Contents/MacOS/corvalto", 1, true, {}, not_started_message },
        { "open fails: no Info.plist", no_plist / "Contents/MacOS/corvalto", 1, true, {}, not_started_message },
        { "outside a bundle", "/opt/corvalto/corvalto", 0, true, { { "/opt/corvalto/corvalto", "-v" } }, started },
        { "outside a bundle, cannot start", "/opt/corvalto/corvalto", 0, false, { { "/opt/corvalto/corvalto", "-v" } },
            std::string(not_started_message) + " No such file or directory (os error 2)" },
        { "executable unknown", std::nullopt, 0, true, {}, unknown_executable_message },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingLauncher launcher;
        launcher.open_status = c.open_status;
        launcher.spawn_starts = c.spawn_starts;
        auto const plan = plan_relaunch(c.executable, argv);
        auto const launched = launch(plan, launcher);
        // open is used for bundle plans and for no other kind, whether or not it then succeeds.
        EXPECT_EQ(launcher.ran.empty(), plan.kind != Kind::Bundle);
        EXPECT_EQ(launcher.spawned, c.spawned);
        // Folds the result into an optional message, so success and failure go through one
        // comparison. A direct start that fails adds the system's error after the general message.
        EXPECT_EQ(launched ? std::nullopt : std::optional(launched.error().message), c.failure);
    }
}

TEST(Relaunch, ReadsBinaryPropertyLists)
{
    ScratchDir scratch;
    auto const binary = scratch.path() / "Info.plist";
    // Python's plistlib writes the binary form, so python3 must be on the search path when this
    // test runs.
    ASSERT_EQ(run_shell("python3 -c 'import plistlib, sys; sys.stdout.buffer.write(plistlib.dumps("
                        "{\"CFBundleExecutable\": \"corvalto\", \"CFBundleVersion\": \"1.0.4\"}, fmt=plistlib.FMT_BINARY))' > "
                  + quote(binary)),
        0);
    // Guards the test's own input: with an XML file here, the next check could pass without
    // reading the binary form.
    ASSERT_EQ(read_file(binary).substr(0, 8), "bplist00");
    EXPECT_EQ(bundle_executable(binary), "corvalto");
    EXPECT_EQ(bundle_executable(scratch.path() / "missing.plist"), std::nullopt);
}

namespace {

// An event loop run by the test's main thread until asked to exit.
class FakeLoop final : public EventLoop {
public:
    bool is_main_thread() const override { return std::this_thread::get_id() == m_main; }
    // Returning false tells the caller that the loop cannot be asked, and no code is stored.
    // Otherwise the code is set under the lock and the waiting thread is woken.
    bool request_exit(int code) override
    {
        if (!accept)
            return false;
        std::lock_guard lock(m_mutex);
        m_exit_code = code;
        m_changed.notify_all();
        return true;
    }
    void clean_up() override { std::fputs("clean-up\n", stderr); }

    int run()
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers a request that arrives before the wait begins, and ignores wake-ups
        // without a request.
        m_changed.wait(lock, [&] { return m_exit_code.has_value(); });
        return *m_exit_code;
    }

    // Read without the lock, so it has to be set before another thread can call request_exit.
    bool accept { true };

private:
    // Taken at construction, so whichever thread creates the loop counts as its main thread.
    std::thread::id m_main { std::this_thread::get_id() };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Empty until an exit is requested. A plain number could not mark that state, because the
    // largest int is itself used as a code.
    std::optional<int> m_exit_code;
};

// Shared and constant; a test that needs a callback works on its own copy.
RelaunchPlan const bundle_plan = plan_relaunch("/Applications/Corvalto.app/Contents/MacOS/corvalto", Argv { "corvalto", "-x" });

}

// The restart ends the process, so each flow runs in a death-test child and
// is observed through what it writes on standard error and its exit status.
TEST(RestartDeathTest, FromAWorkerTheLoopExitsAndTheMainThreadRelaunches)
{
    // In this style the child starts the test program afresh and runs only this test, instead of
    // carrying on from a fork. That matters because the child starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The worker's restart leaves the plan behind and asks the loop to exit with 2147483647. The
    // main thread then picks the plan up with requested_restart, and relaunch runs open, calls
    // on_launched and ends the process with 0. Status 3 would mean that no plan was left or that
    // relaunch returned.
    EXPECT_EXIT(
        {
            FakeLoop loop;
            RecordingLauncher launcher;
            auto reporting = bundle_plan;
            reporting.on_launched = [](Result<void> const& launched) {
                std::fprintf(stderr, "launched: %s\n", launched ? "ok" : launched.error().message.c_str());
            };
            std::thread([&] { restart(loop, reporting, launcher); }).detach();
            int const code = loop.run();
            std::fprintf(stderr, "loop ended with %d\n", code);
            // What the program does after its loop ends.
            if (auto plan = requested_restart())
                corvalto::updater::relaunch::relaunch(*plan, launcher);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0),
        "^loop ended with 2147483647\nrun /usr/bin/open -n /Applications/Corvalto.app --args -x\nlaunched: ok\n$");
}

TEST(RestartDeathTest, OnTheMainThreadOrWhenTheLoopCannotBeAskedRelaunchesAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const direct = plan_relaunch("/opt/corvalto/corvalto", Argv { "corvalto" });
    // The thread that made the loop calls restart, so there is no loop to wait for: clean-up comes
    // first, then the start. The statement has no exit of its own, so the test also fails if
    // restart returns.
    EXPECT_EXIT(
        {
            FakeLoop loop;
            RecordingLauncher launcher;
            restart(loop, direct, launcher);
        },
        ::testing::ExitedWithCode(0), "^clean-up\nspawn /opt/corvalto/corvalto\n$");
    // Here the caller is a worker, but the loop refuses the request, so the worker itself must
    // clean up, start the program and end the process. If restart returned, the join would finish
    // and the status would be 3.
    EXPECT_EXIT(
        {
            FakeLoop loop;
            loop.accept = false;
            RecordingLauncher launcher;
            std::thread([&] { restart(loop, direct, launcher); }).join();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "^clean-up\nspawn /opt/corvalto/corvalto\n$");
}

// A restart that starts nothing says why and does not end as a success.
TEST(RestartDeathTest, ANewVersionThatCannotStartIsReportedAndFailsTheExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty argument list has not even a program name to drop, and must still give a usable
    // plan.
    EXPECT_EXIT(
        {
            RecordingLauncher launcher;
            corvalto::updater::relaunch::relaunch(plan_relaunch(std::nullopt, Argv {}), launcher);
        },
        ::testing::ExitedWithCode(1), "^The running program's path is unknown, so nothing was started.\n$");
    // The expected text is a regular expression, so the parentheses of the system error are
    // escaped. The spawn line shows that the start was tried before the failure was reported.
    EXPECT_EXIT(
        {
            RecordingLauncher launcher;
            launcher.spawn_starts = false;
            corvalto::updater::relaunch::relaunch(plan_relaunch("/opt/corvalto/corvalto", Argv { "corvalto" }), launcher);
        },
        ::testing::ExitedWithCode(1),
        "^spawn /opt/corvalto/corvalto\nThe new version could not be started. No such file or directory \\(os error 2\\)\n$");
}

// A supervised restart starts the supervisor alone; when it cannot start,
// the new version starts without it and the standard error says so.
TEST(RestartDeathTest, ASupervisedRestartStartsTheSupervisorElseTheNewVersion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto plan = plan_relaunch("/opt/corvalto/corvalto", Argv { "corvalto", "-x" });
    // A complete command whose first element is the program to start; it goes to spawn as it
    // stands.
    plan.supervisor = { "/tmp/kept/current_app/corvalto-supervisor", "--bundle", "/opt/corvalto" };
    // The pattern ends right after the supervisor's line, so a second start of the application
    // itself would fail the match.
    EXPECT_EXIT(
        {
            RecordingLauncher launcher;
            corvalto::updater::relaunch::relaunch(plan, launcher);
        },
        ::testing::ExitedWithCode(0), "^spawn /tmp/kept/current_app/corvalto-supervisor --bundle /opt/corvalto\n$");
    // Refuses the supervisor alone, so the start that follows can succeed. The process still ends
    // with 0, because the new version did start.
    EXPECT_EXIT(
        {
            RecordingLauncher launcher;
            launcher.refuse_spawn_of = plan.supervisor.front();
            corvalto::updater::relaunch::relaunch(plan, launcher);
        },
        ::testing::ExitedWithCode(0),
        "^spawn /tmp/kept/current_app/corvalto-supervisor --bundle /opt/corvalto\n"
        "The update's supervisor could not be started: No such file or directory \\(os error 2\\)\n"
        "spawn /opt/corvalto/corvalto -x\n$");
}
