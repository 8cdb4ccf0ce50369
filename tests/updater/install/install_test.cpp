/*
 * Checks the replacement of an installed application folder by a packaged newer one at three
 * levels: the library call in process, the real command line tool, and that tool inside a mount
 * namespace with a second file system. In process, the steps that touch the system go through
 * replaceable doubles, so a test can make a chosen step fail and then read what was called. The
 * fixtures start from version 1.0.3 and a package of 1.0.4, and the version files inside the
 * folder show which one ended up in place. Table-driven tests run several cases on one fixture, so
 * their loops reset whatever an earlier case changed.
 */
#include "fixtures.h"

#include "updater/install/install.h"
#include "updater/platform/elevated_script.h"
#include "updater/platform/system_platform.h"

#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

using namespace corvalto;
using namespace corvalto::testing;
using nlohmann::json;
using updater::platform::ElevatedMove;

namespace {

using MoveRule = std::function<int(fs::path const&, fs::path const&)>;

// Real renames, unless a rule answers first; every call is recorded.
class RecordingMover final : public updater::platform::Mover {
public:
    // The call is recorded before the rule is asked, so refused moves count too. A positive answer
    // from the rule is an errno to fail with, and 0 reports success without moving anything.
    Result<void> move(fs::path const& from, fs::path const& to) override
    {
        calls.emplace_back(from, to);
        // With no rule set, or one assigned nullptr, the move goes straight to the real rename.
        if (rule) {
            if (int error = rule(from, to); error >= 0)
                return error == 0 ? Result<void> {} : fail_os(error);
        }
        return m_real.move(from, to);
    }
    MoveRule rule; // returns -1 to let the real rename run
    std::vector<std::pair<fs::path, fs::path>> calls;

private:
    updater::platform::RenameMover m_real;
};

// Fails each exchange with the stored errno, so the installer has to take another way to replace
// the bundle. With `error` at 0 it would report success without having exchanged anything.
class RefusingSwapper final : public updater::platform::Swapper {
public:
    Result<void> exchange(fs::path const&, fs::path const&) override
    {
        if (error)
            return fail_os(error);
        return {};
    }
    int error { EXDEV };
};

// Notes the path and then really touches it, so a test can check both the request and the
// resulting folder time.
class RecordingToucher final : public updater::platform::Toucher {
public:
    void touch(fs::path const& path) override
    {
        touched.push_back(path);
        m_real.touch(path);
    }
    std::vector<fs::path> touched;

private:
    updater::platform::CommandToucher m_real;
};

// Stands in for pkexec: runs the very script pkexec would run, as the root we
// already are. `helper` may be a fake swap helper.
class ShellElevated final : public updater::platform::ElevatedRunner {
public:
    explicit ShellElevated(fs::path helper)
        : m_helper(std::move(helper))
    {
    }
    // Notes the calling thread, then takes the script out of the pkexec command line, where it is
    // the element at index 3, and gives it to a plain shell. The result is true only when the
    // script exits with 0.
    bool run(ElevatedMove const& move) override
    {
        ran_on = std::this_thread::get_id();
        auto argv = updater::platform::pkexec_command(m_helper, move);
        return run_shell("/bin/sh -c " + quote(argv.at(3))) == 0;
    }
    // Stays empty until run() is called, so it also tells whether the elevated step was reached at
    // all.
    std::optional<std::thread::id> ran_on;

private:
    fs::path m_helper;
};

// The user dismissed the password prompt.
class CancelledElevated final : public updater::platform::ElevatedRunner {
public:
    bool run(ElevatedMove const&) override
    {
        // Counted so that a test can show that no prompt appeared, or how many did.
        ++calls;
        return false;
    }
    int calls { 0 };
};

// A main loop that takes the task and drops it unrun.
class DroppingMainThread final : public MainThreadRunner {
public:
    explicit DroppingMainThread(bool accept)
        : m_accept(accept)
    {
    }
    // The task is discarded in both cases. With `accept` true the caller is told it was taken,
    // although it will never run; with false the delivery itself is refused.
    bool run_on_main(std::function<void()>) override { return m_accept; }

private:
    bool m_accept;
};

// A main loop served by the test's own thread.
class QueuedMainThread final : public MainThreadRunner {
public:
    // Called on the installing thread. It only queues the task; serve_until() runs it later on the
    // thread that serves the queue.
    bool run_on_main(std::function<void()> task) override
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_changed.notify_all();
        return true;
    }
    // Runs queued tasks on the calling thread until `done` is set by the other thread. Tasks run
    // in the order they were queued.
    void serve_until(std::atomic<bool> const& done)
    {
        std::unique_lock lock(m_mutex);
        while (!done) {
            if (m_tasks.empty()) {
                // The wait is limited because setting `done` does not notify m_changed; without
                // the limit the loop could sleep on after the worker has finished.
                m_changed.wait_for(lock, std::chrono::milliseconds(10));
                continue;
            }
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // The lock is given up while the task runs, so that run_on_main() can queue another
            // one meanwhile, even from inside the task, without a deadlock.
            lock.unlock();
            task();
            lock.lock();
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
};

// Calls the installer in process on a scratch Applications folder. A test changes the
// circumstances before calling install(): it redirects m_swapper, m_elevated or m_main_thread to
// another double, sets a rule on m_mover, or replaces m_package and m_bundle. By default the
// exchange and the moves are real and the elevated runner refuses.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_apps);
        fs::create_directories(m_home);
        make_bundle(m_bundle, "1.0.3");
        make_bundle(m_scratch.path() / "build/Corvalto.app", "1.0.4");
        // An old folder time, so that the touch after the swap shows.
        run_shell("touch -d 2001-01-01 " + quote(m_scratch.path() / "build/Corvalto.app"));
        // Packed after the folder time was set back, because tar stores that time in the archive.
        m_package = pack_folder(m_scratch.path() / "build/Corvalto.app");
        // pack_folder() reports a failed tar as an empty vector; going on would make the tests
        // fail for an unrelated reason.
        ASSERT_FALSE(m_package.empty());
    }

    // Stays in force for later installations of the same test, until it is called again with
    // another errno.
    void refuse_swap(int error)
    {
        m_refusing.error = error;
        m_swapper = &m_refusing;
    }

    // Put together anew for each installation, so it picks up the doubles the pointers name at
    // that moment. It refers to the fixture's own objects, which is why their recorded calls can
    // be read afterwards.
    updater::platform::Platform platform()
    {
        return { *m_swapper, m_mover, m_toucher, *m_elevated, *m_main_thread, m_home };
    }

    // Takes the package and the target from the members, so tests assign m_package or m_bundle
    // first instead of passing them.
    Result<updater::install::Installed> install(updater::install::InstallOptions const& options = {})
    {
        auto p = platform();
        return updater::install::install(m_package, m_bundle, p, options);
    }

    // Looks for the file that belongs to `version` alone and for the absence of the other
    // version's, so a new tree laid over the old one would fail. It knows just the two versions
    // 1.0.3 and 1.0.4.
    void expect_version_at(fs::path const& path, std::string const& version)
    {
        EXPECT_EQ(read_file(path / "Contents/Resources/version.txt"), version);
        auto other = version == "1.0.3" ? "1.0.4" : "1.0.3";
        EXPECT_TRUE(fs::exists(path / ("Contents/Resources/only-" + version + ".txt")));
        EXPECT_FALSE(fs::exists(path / (std::string("Contents/Resources/only-") + other + ".txt")));
    }

    // No working directory, nor the lock file, is left beside the bundle.
    void expect_no_working_dirs()
    {
        for (auto const& entry : fs::directory_iterator(m_apps))
            EXPECT_FALSE(entry.path().filename().native().starts_with(".corvalto-")) << entry.path();
    }

    // Declared first because the paths below are built from it; members are initialised in the
    // order of declaration.
    ScratchDir m_scratch;
    fs::path m_apps { m_scratch.path() / "Applications" };
    fs::path m_home { m_scratch.path() / "home" };
    fs::path m_bundle { m_apps / "Corvalto.app" };
    std::vector<uint8_t> m_package;

    updater::platform::ExchangeSwapper m_exchange;
    RefusingSwapper m_refusing;
    updater::platform::Swapper* m_swapper { &m_exchange };
    RecordingMover m_mover;
    RecordingToucher m_toucher;
    CancelledElevated m_cancelled;
    // The default refuses, so a test that reaches the elevated step without meaning to fails
    // instead of passing by that way.
    updater::platform::ElevatedRunner* m_elevated { &m_cancelled };
    InlineMainThreadRunner m_inline;
    MainThreadRunner* m_main_thread { &m_inline };
};

TEST_F(InstallTest, SwapReplacesTheBundleInOneStep)
{
    ASSERT_TRUE(install().has_value());
    expect_version_at(m_bundle, "1.0.4");
    EXPECT_EQ(fs::status(m_bundle).permissions(), fs::perms(0755));
    // Plain moves are the fallback; with a working exchange not one may be made.
    EXPECT_TRUE(m_mover.calls.empty());
    EXPECT_EQ(m_cancelled.calls, 0);
    EXPECT_EQ(m_toucher.touched, std::vector<fs::path> { m_bundle });
    struct stat st;
    ASSERT_EQ(::stat(m_bundle.c_str(), &st), 0);
    // The bound, 1,100,000,000 seconds, falls in November 2004: later than the 2001 time stored in
    // the package and earlier than the present, so only a touched folder passes.
    EXPECT_GT(st.st_mtime, 1000000000 + 100000000) << "the bundle was touched";
    expect_no_working_dirs();
    // The listing of Applications holds the bundle's contents plus the bundle folder itself, hence
    // one more. Anything left beside the bundle would raise the count.
    EXPECT_EQ(tree(m_apps).size(), tree(m_bundle).size() + 1);
}

TEST_F(InstallTest, InstallsUnderTheInstalledNameWhateverTheTopFolder)
{
    // SetUp() has packed the folder under its usual name already, so it is renamed and packed
    // again to get a different top folder into the archive.
    fs::rename(m_scratch.path() / "build/Corvalto.app", m_scratch.path() / "build/Corvalto-1.0.4-x86_64.app");
    m_package = pack_folder(m_scratch.path() / "build/Corvalto-1.0.4-x86_64.app");
    ASSERT_TRUE(install().has_value());
    expect_version_at(m_bundle, "1.0.4");
    // The folder keeps the name it was installed under; the name at the top of the archive must
    // not turn up here.
    EXPECT_EQ(fs::directory_iterator(m_apps)->path(), m_bundle);
}

TEST_F(InstallTest, PlainMovesWhenTheFileSystemRefusesTheSwap)
{
    // These three errors mean that the exchange is impossible here, not that it is forbidden, so
    // the installer goes on with plain moves and does not ask for elevation.
    for (int error : { EXDEV, EINVAL, ENOTSUP }) {
        SCOPED_TRACE(error);
        fs::remove_all(m_bundle);
        make_bundle(m_bundle, "1.0.3");
        // Emptied so that indexes 0 and 1 below are this round's two moves.
        m_mover.calls.clear();
        refuse_swap(error);

        ASSERT_TRUE(install().has_value());
        expect_version_at(m_bundle, "1.0.4");
        ASSERT_EQ(m_mover.calls.size(), 2u);
        // The first move sets the old bundle aside and the second brings the new one in. Both
        // working directories lie directly in the Applications folder, which here keeps the
        // renames within one file system.
        auto const backup = m_mover.calls[0].second;
        EXPECT_EQ(m_mover.calls[0].first, m_bundle);
        EXPECT_EQ(backup.filename(), "current_app");
        EXPECT_TRUE(backup.parent_path().filename().native().starts_with(updater::install::backup_prefix));
        EXPECT_EQ(backup.parent_path().parent_path(), m_apps);
        EXPECT_TRUE(m_mover.calls[1].first.parent_path().filename().native().starts_with(updater::install::staging_prefix));
        EXPECT_EQ(m_mover.calls[1].first.parent_path().parent_path(), m_apps);
        EXPECT_EQ(m_mover.calls[1].first.filename(), "Corvalto.app");
        EXPECT_EQ(m_mover.calls[1].second, m_bundle);
        expect_no_working_dirs();
    }
}

TEST_F(InstallTest, FailedMovesReportTheSystemErrorAndKeepTheOldBundle)
{
    refuse_swap(EXDEV);
    struct Case {
        char const* label;
        MoveRule rule;
        // The number of moves expected. Failing at once makes 1. In the second case there are 3:
        // the old bundle goes aside, the new one fails to come in, and the old one is moved back,
        // which the rule allows because its name is then current_app.
        size_t moves;
    } const cases[] = {
        { "moving the old bundle aside", [](auto&, auto&) { return EIO; }, 1 },
        { "moving the new bundle in",
            [&](fs::path const& from, fs::path const&) { return from == m_bundle || from.filename() == "current_app" ? -1 : EIO; }, 3 },
    };
    // The bundle is not made again between the cases, since each one must leave 1.0.3 where it
    // was.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_mover.calls.clear();
        m_mover.rule = c.rule;
        auto const result = install();
        ASSERT_FALSE(result.has_value());
        // The caller gets the text of the error that stopped the replacement, EIO being number 5,
        // even when the old bundle was moved back successfully after it.
        EXPECT_EQ(result.error().message, "Input/output error (os error 5)");
        EXPECT_EQ(m_mover.calls.size(), c.moves);
        expect_version_at(m_bundle, "1.0.3");
        expect_no_working_dirs();
    }
}

TEST_F(InstallTest, PermissionDeniedGoesThroughTheElevatedScript)
{
    // The real swap helper, and one that reports a refused swap so that the
    // script's plain-move branch runs.
    auto const refusing_helper = m_scratch.path() / "refusing-swap";
    write_file(refusing_helper, "#!/bin/sh\nprintf failed\n", fs::perms(0755));
    struct Refusal {
        char const* label;
        int swap_error;
        // Null for the denied swaps: the moves would then succeed, so reaching the elevated step
        // shows that a denied swap goes there without trying them. In the third case the swap is
        // merely impossible and it is the move that is denied.
        MoveRule move_rule;
    } const refusals[] = {
        { "swap: EACCES", EACCES, nullptr },
        { "swap: EPERM", EPERM, nullptr },
        { "swap: EXDEV, moves: EACCES", EXDEV, [](auto&, auto&) { return EACCES; } },
    };
    for (auto const& refusal : refusals) {
        // Each refusal is tried with both helpers, so the three refusals make six installations.
        for (auto const& helper : { swap_helper_path(), refusing_helper }) {
            SCOPED_TRACE(helper.native() + " after " + refusal.label);
            fs::remove_all(m_bundle);
            make_bundle(m_bundle, "1.0.3");
            refuse_swap(refusal.swap_error);
            m_mover.rule = refusal.move_rule;
            // Made anew for each round, so ran_on starts out empty. m_elevated points at it and is
            // redirected in the next round before it is used again.
            ShellElevated elevated(helper);
            m_elevated = &elevated;

            ASSERT_TRUE(install().has_value());
            expect_version_at(m_bundle, "1.0.4");
            // A successful installation alone would not show which way it took.
            EXPECT_TRUE(elevated.ran_on.has_value());
            expect_no_working_dirs();
        }
    }
}

// The installation runs on a second thread while the test's own thread plays the main loop. The
// elevated step has to cross over: the worker queues it, serve_until() runs it here, and the
// worker then completes the installation.
TEST_F(InstallTest, ElevatedStepRunsOnTheMainThreadWhileTheWorkerWaits)
{
    refuse_swap(EACCES);
    ShellElevated elevated(swap_helper_path());
    m_elevated = &elevated;
    QueuedMainThread main_thread;
    m_main_thread = &main_thread;

    std::atomic<bool> done { false };
    // Written by the worker and read here only after join(), so it needs no lock of its own.
    Result<updater::install::Installed> result;
    std::thread worker([&] {
        result = install();
        // Set last, once the result is stored; this is what lets serve_until() return.
        done = true;
    });
    main_thread.serve_until(done);
    worker.join();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The identity compared is that of the test's thread, so a script run directly on the worker
    // would fail here.
    EXPECT_EQ(elevated.ran_on, std::this_thread::get_id());
    expect_version_at(m_bundle, "1.0.4");
}

// As root, the elevated script gives the new tree the old bundle's owner and
// group; once the new tree is in place the installation has succeeded, even
// when the old tree then cannot be removed (that is reported as a leftover).
TEST_F(InstallTest, ElevatedReplacementKeepsTheOwnerAndSucceedsWhateverTheCleanup)
{
    // Only root may give files to another user, and the double runs the script with the rights the
    // test itself has.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files to another user needs root";
    auto const refusing_helper = m_scratch.path() / "refusing-swap";
    write_file(refusing_helper, "#!/bin/sh\nprintf failed\n", fs::perms(0755));
    refuse_swap(EACCES);
    for (auto const& helper : { swap_helper_path(), refusing_helper }) {
        // Each helper runs once with an old tree that can be removed and once with one that
        // cannot.
        for (bool const stuck : { false, true }) {
            SCOPED_TRACE(helper.native() + (stuck ? ", the old tree cannot be removed" : ""));
            fs::remove_all(m_bundle);
            make_bundle(m_bundle, "1.0.3");
            auto const stuck_file = m_bundle / "Contents/Resources/stuck";
            if (stuck)
                write_file(stuck_file, "immutable");
            // With -h the symbolic links themselves change owner, such as
            // Contents/Resources/current, instead of the files they point at.
            ASSERT_EQ(run_shell("chown -hR 65534:65534 " + quote(m_bundle)), 0);
            // Done after the chown, because the owner of an immutable file can no longer be
            // changed.
            if (stuck && run_shell("chattr +i " + quote(stuck_file) + " 2>/dev/null") != 0)
                GTEST_SKIP() << "cannot make a file immutable here";
            ShellElevated elevated(helper);
            m_elevated = &elevated;

            auto const result = install();
            ASSERT_TRUE(result.has_value()) << result.error().message;
            expect_version_at(m_bundle, "1.0.4");
            for (auto const& path : tree(m_bundle)) {
                struct stat st;
                ASSERT_EQ(::lstat((m_bundle / path).c_str(), &st), 0);
                // The package was packed from files of the user running the test, so this owner
                // can only come from the bundle that was replaced. lstat looks at the links
                // themselves.
                EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(65534u, 65534u)) << path;
            }
            if (!stuck) {
                EXPECT_TRUE(result->cleanup_failures.empty());
                continue;
            }
            // The installation still counts as successful; the tree that could not be removed is
            // reported beside the result. The end of the directory's name is not known in advance,
            // so only the beginning of the message is compared.
            ASSERT_EQ(result->cleanup_failures.size(), 1u);
            EXPECT_TRUE(result->cleanup_failures[0].starts_with("failed to remove `" + m_apps.native() + "/.corvalto-"))
                << result->cleanup_failures[0];
            // The flag has to go before anything can delete the leftover tree, both in the loop
            // below and when the scratch folder is removed.
            run_shell("chattr -R -i " + quote(m_apps) + " 2>/dev/null");
            for (auto const& entry : fs::directory_iterator(m_apps))
                if (entry.path() != m_bundle)
                    fs::remove_all(entry.path());
        }
    }
}

TEST_F(InstallTest, AnElevatedFailureLeavesTheBundleAndOneMessage)
{
    refuse_swap(EACCES);
    auto const failing_helper = m_scratch.path() / "broken-swap";
    // The helper exits with 0, but its answer is neither a swap nor the word `failed` that the
    // refusing helpers print. The script must not take that for success.
    write_file(failing_helper, "#!/bin/sh\necho something else\n", fs::perms(0755));
    ShellElevated failing(failing_helper);
    DroppingMainThread refusing_loop(false);
    DroppingMainThread dropping_loop(true);

    struct Case {
        char const* label;
        updater::platform::ElevatedRunner* elevated;
        MainThreadRunner* main_thread;
    } const cases[] = {
        { "prompt cancelled", &m_cancelled, &m_inline },
        { "script exits 1", &failing, &m_inline },
        { "task not delivered", &m_cancelled, &refusing_loop },
        { "task dropped unrun", &m_cancelled, &dropping_loop },
    };
    // Each failure leaves the old bundle in place, so the cases need no reset between them.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_elevated = c.elevated;
        m_main_thread = c.main_thread;
        auto const result = install();
        ASSERT_FALSE(result.has_value());
        // A dismissed prompt, a failed script and a lost task all end in the same message; the
        // caller cannot tell them apart by it.
        EXPECT_EQ(result.error().message, "Failed to move the new app into place");
        expect_version_at(m_bundle, "1.0.3");
        expect_no_working_dirs();
    }
    // The first case asks this runner once. The second uses another runner, and in the last two
    // the task that would ask never runs.
    EXPECT_EQ(m_cancelled.calls, 1);
}

TEST_F(InstallTest, RescuesTheOldBundleWhenItCannotBePutBack)
{
    refuse_swap(EXDEV);
    // The old bundle goes aside, then neither the new one nor the old one can
    // go back in its place.
    m_mover.rule = [&](fs::path const& from, fs::path const& to) {
        // Moving the old bundle aside is allowed, and so is any move to a place other than the
        // bundle's. What remains refused is a move into the bundle's place, which stops both the
        // new application and the return of the old one.
        if (from == m_bundle || to != m_bundle)
            return -1;
        return EIO;
    };
    auto const rescue_in_apps = m_apps / "Corvalto (previous version).app";
    auto const rescue_in_home = m_home / "Corvalto (previous version).app";

    struct Case {
        char const* label;
        // Places where another file already stands before the installation. A rescue must pass
        // over them, not overwrite them.
        std::vector<fs::path> occupied;
        std::optional<fs::path> expected; // nullopt: left in the backup directory
    } const cases[] = {
        { "beside the installed bundle", {}, rescue_in_apps },
        { "in the home folder", { rescue_in_apps }, rescue_in_home },
        { "in the backup directory", { rescue_in_apps, rescue_in_home }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_bundle);
        fs::remove_all(rescue_in_apps);
        fs::remove_all(rescue_in_home);
        make_bundle(m_bundle, "1.0.3");
        for (auto const& path : c.occupied)
            write_file(path, "someone else's");

        auto const result = install();
        ASSERT_FALSE(result.has_value());
        // When both rescue places are taken the old application stays in the backup directory,
        // whose path is the target of the first recorded move.
        auto const where = c.expected.value_or(m_mover.calls.at(0).second);
        // Cleared only after that path was read, so that index 0 belongs to the next case's
        // installation.
        m_mover.calls.clear();
        EXPECT_EQ(result.error().message, "failed to install the update and to restore the previous app, which was left at " + where.native());
        expect_version_at(where, "1.0.3");
        // With neither application able to go in, the place stays empty; the message is what tells
        // the user where the old one is.
        EXPECT_FALSE(fs::exists(m_bundle));
        // Whatever stood at a rescue place must be unharmed.
        for (auto const& path : c.occupied)
            EXPECT_EQ(read_file(path), "someone else's");
        if (!c.expected) {
            EXPECT_EQ(where.filename(), "current_app");
            // The backup directory stays on purpose, as it holds the only copy of the old
            // application. It is removed here so that the check below sees just unintended
            // leftovers.
            fs::remove_all(where.parent_path());
        }
        expect_no_working_dirs();
    }
}

// Only an application folder is replaced, and only the caller's when it
// names one: anything else is refused before a file is written anywhere.
TEST_F(InstallTest, RefusesWhatIsNotTheApplicationsFolder)
{
    auto const prefix = m_scratch.path() / "usr/local";
    write_file(prefix / "corvalto", "#!/bin/sh\n", fs::perms(0755));
    write_file(prefix / "bin/other-tool", "#!/bin/sh\n", fs::perms(0755));
    write_file(prefix / "share/doc/keep/README", "keep");
    // Creates the folder with the given text as its Info.plist and returns the folder. It runs
    // while the table below is being filled, so the folders exist before the snapshot is taken.
    auto const with_plist = [&](char const* name, std::string const& text) {
        write_file(m_apps / name / "Info.plist", text);
        return m_apps / name;
    };
    fs::create_symlink(m_bundle, m_apps / "Link.app");
    write_file(m_apps / "File.app", "not a folder");
    fs::create_directory(m_apps / "LinkedPlist.app");
    // The link leads to a valid Info.plist, so the folder is refused because of the link and not
    // because of the contents.
    fs::create_symlink(m_bundle / "Contents/Info.plist", m_apps / "LinkedPlist.app/Info.plist");
    std::string const no_id = "<plist><dict><key>CFBundleExecutable</key><string>corvalto</string></dict></plist>";
    // The slash makes this id unacceptable, and the message is then the same as for a missing one.
    std::string const odd_id = "<plist><dict><key>CFBundleIdentifier</key><string>br.com/x</string>"
                               "<key>CFBundleExecutable</key><string>corvalto</string></dict></plist>";

    auto const text = [](fs::path const& path, std::string const& why) {
        return "`" + path.native() + "` is not an application folder: " + why + ".";
    };
    // Each case names a folder to install over and the exact refusal. The large Info.plist is 64 *
    // 1024 + 1 = 65537 bytes, one past the limit. The last folder is a valid application, and just
    // the id the caller expects differs.
    struct Case {
        char const* label;
        fs::path folder;
        std::optional<std::string> expected_id;
        std::string message;
    } const cases[] = {
        { "a shared prefix holding the program", prefix, std::nullopt, text(prefix, "it has no Info.plist naming the application") },
        { "a link to the application folder", m_apps / "Link.app", std::nullopt, text(m_apps / "Link.app", "it is a symbolic link") },
        { "a file", m_apps / "File.app", std::nullopt, text(m_apps / "File.app", "it is not a folder") },
        { "a linked Info.plist", m_apps / "LinkedPlist.app", std::nullopt,
            text(m_apps / "LinkedPlist.app", "its Info.plist is not a plain file") },
        { "a large Info.plist", with_plist("Large.app", std::string(64 * 1024 + 1, ' ')), std::nullopt,
            text(m_apps / "Large.app", "its Info.plist is larger than 64 KiB") },
        { "not a property list", with_plist("Text.app", "CFBundleIdentifier = br.com.corvalto.desktop"), std::nullopt,
            text(m_apps / "Text.app", "its Info.plist is not an XML property list") },
        { "no bundle id", with_plist("NoId.app", no_id), std::nullopt, text(m_apps / "NoId.app", "its Info.plist names no CFBundleIdentifier") },
        { "an odd bundle id", with_plist("OddId.app", odd_id), std::nullopt, text(m_apps / "OddId.app", "its Info.plist names no CFBundleIdentifier") },
        { "an executable path", with_plist("Path.app", info_plist(test_bundle_id, "../corvalto", "1")), std::nullopt,
            text(m_apps / "Path.app", "its Info.plist names no CFBundleExecutable") },
        { "another application", m_bundle, "com.example.other",
            "`" + m_bundle.native() + "` is another application's folder: its Info.plist names `br.com.corvalto.desktop`, not `com.example.other`." },
    };
    // Covers the whole scratch folder, not only Applications, so a file written into the home
    // folder or beside the shared prefix would show too.
    auto const before = snapshot(m_scratch.path());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The refused folder becomes the target. The table holds finished paths, so reassigning
        // the member does not affect later cases.
        m_bundle = c.folder;
        auto const result = install({ .expected_bundle_id = c.expected_id });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(snapshot(m_scratch.path()), before);
    }
    EXPECT_TRUE(m_toucher.touched.empty());
}

// The package must be the same application, started the same way; otherwise
// the installed folder stays as it is and no working directory is left.
TEST_F(InstallTest, RefusesAPackageThatIsNotTheSameApplication)
{
    using Change = std::function<void(fs::path const&)>;
    // Returns a change that rewrites the package's Info.plist. The id and the executable are
    // captured by value, since the returned function is called after this one's arguments are
    // gone.
    auto const plist = [](std::string const& id, std::string const& executable) {
        return Change([=](fs::path const& app) { write_file(app / "Contents/Info.plist", info_plist(id, executable, "1.0.4")); });
    };
    std::string const missing = "The update package has no executable file at `Contents/MacOS/corvalto`.";
    struct Case {
        char const* label;
        Change change;
        std::string message;
    } const cases[] = {
        { "no executable", [](fs::path const& app) { fs::remove(app / "Contents/MacOS/corvalto"); }, missing },
        { "the executable renamed",
            [](fs::path const& app) { fs::rename(app / "Contents/MacOS/corvalto", app / "Contents/MacOS/corvalto-1.0.4"); }, missing },
        { "the executable not executable", [](fs::path const& app) { fs::permissions(app / "Contents/MacOS/corvalto", fs::perms(0644)); }, missing },
        { "the executable a link",
            [](fs::path const& app) {
                // The link is not dangling: it points at a file inside the package, yet the
                // package counts as having no executable file.
                fs::remove(app / "Contents/MacOS/corvalto");
                fs::create_symlink("../Resources/version.txt", app / "Contents/MacOS/corvalto");
            },
            missing },
        { "the executable a folder",
            [](fs::path const& app) {
                // A folder normally has its execute bits set too, so looking at the permissions
                // alone would accept it.
                fs::remove(app / "Contents/MacOS/corvalto");
                fs::create_directory(app / "Contents/MacOS/corvalto");
            },
            missing },
        { "no Info.plist", [](fs::path const& app) { fs::remove(app / "Contents/Info.plist"); },
            "The update package is not an application folder: it has no Info.plist naming the application." },
        { "another application", plist("com.example.other", "corvalto"),
            "The update package is for another application: its Info.plist names `com.example.other`, not `br.com.corvalto.desktop`." },
        { "another executable", plist(test_bundle_id, "Corvalto"),
            "The update package names its executable `Contents/MacOS/Corvalto`, not `Contents/MacOS/corvalto`." },
        { "the other layout",
            [](fs::path const& app) {
                // The package is consistent in itself, with the identity and the program both at
                // its root. It is refused because the installed application has its program under
                // Contents/MacOS.
                fs::rename(app / "Contents/Info.plist", app / "Info.plist");
                fs::rename(app / "Contents/MacOS/corvalto", app / "corvalto");
            },
            "The update package names its executable `corvalto`, not `Contents/MacOS/corvalto`." },
    };
    // One snapshot serves all cases, because none of them may change the installed folder.
    auto const before = snapshot(m_apps);
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.label);
        // Each case builds its package in a folder of its own, package-0, package-1 and so on, so
        // one case's change does not reach the next. The top folder in the archive is Corvalto.app
        // throughout.
        auto const app = m_scratch.path() / ("package-" + std::to_string(i)) / "Corvalto.app";
        make_bundle(app, "1.0.4");
        c.change(app);
        m_package = pack_folder(app);
        auto const result = install();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(snapshot(m_apps), before);
    }
    // The refusal comes before any attempt to replace the bundle, so no plain move is even tried.
    EXPECT_TRUE(m_mover.calls.empty());
    EXPECT_TRUE(m_toucher.touched.empty());
}

// The folder `cmake --install` lays out: the identity file and the
// executable at its root.
TEST_F(InstallTest, ReplacesAFolderWithItsIdentityAtTheRoot)
{
    auto const flat_folder = [](fs::path const& folder, std::string const& version) {
        write_file(folder / "Info.plist", info_plist(test_bundle_id, "corvalto", version));
        write_file(folder / "corvalto", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
        write_file(folder / ("share/only-" + version), version);
    };
    // Installed beside Corvalto.app, which carries the same bundle id; the check at the end shows
    // that this neighbour is not touched.
    m_bundle = m_apps / "corvalto";
    flat_folder(m_bundle, "1.0.3");
    flat_folder(m_scratch.path() / "flat/corvalto", "1.0.4");
    m_package = pack_folder(m_scratch.path() / "flat/corvalto");
    // The id given here matches the installed folder's, the accepted counterpart of the mismatch
    // that is refused elsewhere.
    auto const result = install({ .expected_bundle_id = test_bundle_id });
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(read_file(m_bundle / "corvalto"), "#!/bin/sh\necho 1.0.4\n");
    EXPECT_TRUE(fs::exists(m_bundle / "share/only-1.0.4"));
    // The old version's own file is gone, so the folder was replaced as a whole and not written
    // over.
    EXPECT_FALSE(fs::exists(m_bundle / "share/only-1.0.3"));
    expect_version_at(m_apps / "Corvalto.app", "1.0.3");
    expect_no_working_dirs();
}

TEST_F(InstallTest, FailuresBeforeTheReplacementLeaveNothingBehind)
{
    auto const result_for = [&](std::vector<uint8_t> package, fs::path bundle) {
        m_package = std::move(package);
        m_bundle = std::move(bundle);
        return install();
    };
    // Copies, because result_for() overwrites both members and a later call still needs the
    // original values.
    auto const package = m_package;
    auto const bundle = m_bundle;
    std::string const text = "plain text";

    auto missing = result_for(package, m_apps / "Missing.app");
    ASSERT_FALSE(missing.has_value());
    // A target that does not exist gives the plain system error, not the message for a folder that
    // is no application.
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    auto corrupt = result_for({ text.begin(), text.end() }, bundle);
    ASSERT_FALSE(corrupt.has_value());
    EXPECT_EQ(corrupt.error().message, "invalid gzip header");
    expect_version_at(bundle, "1.0.3");
    expect_no_working_dirs();
    EXPECT_TRUE(m_toucher.touched.empty());
}

TEST_F(InstallTest, WorksBesideTheBundleWhateverTheTemporaryDirectory)
{
    refuse_swap(EXDEV);
    m_mover.rule = [&](fs::path const& from, fs::path const& to) {
        // A path inside a working directory is Applications/<directory>/<name>, so two steps up
        // must be Applications. The bundle itself is the one other path allowed.
        for (auto const& path : { from, to })
            EXPECT_TRUE(path == m_bundle || path.parent_path().parent_path() == m_apps) << path;
        return -1;
    };
    char const* tmpdir = std::getenv("TMPDIR");
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    std::optional<std::string> const saved = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", (m_scratch.path() / "does-not-exist").c_str(), 1);
    auto const result = install();
    // Put back before the assertions: a failing one leaves the test at once, and later tests would
    // inherit a temporary directory that does not exist.
    if (saved)
        ::setenv("TMPDIR", saved->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(m_mover.calls.size(), 2u);
    expect_version_at(m_bundle, "1.0.4");
    expect_no_working_dirs();
}

// What installations killed at different moments leave beside the bundle:
// the next installation clears it and puts an application moved aside from
// this bundle back. What is not plainly this user's own working directory,
// and a backup of another bundle or of none it names, stays as it is.
TEST_F(InstallTest, ClearsWhatCrashedInstallationsLeft)
{
    // Makes a directory in Applications that looks like an installation's own. The mode is set
    // separately because create_directory is subject to the umask.
    auto const working_dir = [&](char const* name, fs::perms mode = fs::perms(0700)) {
        auto const path = m_apps / name;
        fs::create_directory(path);
        fs::permissions(path, mode);
        return path;
    };
    // The state after a crash between the two moves: the old application is in the backup, the
    // `origin` link records where it belongs, and its place is empty.
    auto const orphan = working_dir(".corvalto-backup-Orphan");
    make_bundle(orphan / "current_app", "1.0.3");
    fs::create_symlink(m_bundle, orphan / "origin");
    fs::remove_all(m_bundle);
    auto const partial = working_dir(".corvalto-staging-Halfwy");
    write_file(partial / "Corvalto.app/Contents/Resources/locked/file", "x");
    // Without write permission on the folder an ordinary user cannot delete the file in it, so
    // clearing has to restore the permission first.
    fs::permissions(partial / "Corvalto.app/Contents/Resources/locked", fs::perms(0555));
    // A staging directory may hold a whole application, as after a swap, but it is discarded and
    // never put back. The version 1.0.2 would show if it were.
    auto const swapped_out = working_dir(".corvalto-staging-OldApp");
    make_bundle(swapped_out / "Corvalto.app", "1.0.2");
    auto const empty_backup = working_dir(".corvalto-backup-Empty1");
    auto const lock = m_apps / updater::install::lock_name;
    write_file(lock, "", fs::perms(0600));

    // Complete except that its origin is another bundle, so it is not this installation's to
    // restore or to clear.
    auto const other_bundle = working_dir(".corvalto-backup-Other1");
    make_bundle(other_bundle / "current_app", "9.9.1");
    fs::create_symlink(m_apps / "Other.app", other_bundle / "origin");
    // Without an `origin` link nothing says where the application belongs.
    auto const unrecorded = working_dir(".corvalto-backup-NoRec1");
    make_bundle(unrecorded / "current_app", "9.9.2");
    // Names this bundle correctly, but its mode lets other users write into it, so its contents
    // cannot be taken as this user's own.
    auto const open_to_all = working_dir(".corvalto-backup-Open77", fs::perms(0777));
    make_bundle(open_to_all / "current_app", "9.9.3");
    fs::create_symlink(m_bundle, open_to_all / "origin");
    auto const elsewhere = m_scratch.path() / "elsewhere";
    make_bundle(elsewhere, "9.9.4");
    // A link with a staging directory's name. Neither the link nor the folder it leads to may be
    // cleared.
    fs::create_symlink(elsewhere, m_apps / ".corvalto-staging-Linked");
    // Private and with the right prefix, but the rest of the name is longer than the six
    // characters the other working directories here end in.
    auto const unrelated = working_dir(".corvalto-staging-NotOurs-name");
    std::vector<fs::path> left_alone { other_bundle, unrecorded, open_to_all, m_apps / ".corvalto-staging-Linked", unrelated };
    if (::geteuid() == 0) {
        // Another user's backup naming this very bundle, planted to be
        // "restored" in its place.
        auto const planted = working_dir(".corvalto-backup-Plantd");
        make_bundle(planted / "current_app", "6.6.6");
        fs::create_symlink(m_bundle, planted / "origin");
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        left_alone.push_back(planted);
    }

    // The old application is back even when the new package is refused.
    auto const corrupt = std::string("plain text");
    // An unusable package makes the installation fail after the clearing, which shows that the old
    // application returns without a successful update.
    m_package.assign(corrupt.begin(), corrupt.end());
    auto const refused = install();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid gzip header");
    expect_version_at(m_bundle, "1.0.3");
    for (auto const& gone : { orphan, partial, swapped_out, empty_backup, lock })
        EXPECT_FALSE(fs::exists(gone)) << gone;
    // symlink_status looks at the entry itself, so the planted link is checked and not its target.
    for (auto const& kept : left_alone)
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_EQ(read_file(unrecorded / "current_app/Contents/Resources/version.txt"), "9.9.2");
    EXPECT_EQ(read_file(elsewhere / "Contents/Resources/version.txt"), "9.9.4");

    // Packed again, since the member was overwritten with the corrupt package above.
    m_package = pack_folder(m_scratch.path() / "build/Corvalto.app");
    auto const installed = install();
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    // Directories that were passed over on purpose are not reported as failures to clean up.
    EXPECT_TRUE(installed->cleanup_failures.empty());
    expect_version_at(m_bundle, "1.0.4");
    for (auto const& kept : left_alone) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
        // Removed by the test, so that the check below finds only what the installations left.
        fs::remove_all(kept);
    }
    expect_no_working_dirs();
}

// Installations into one folder take turns through a lock file only this
// user can open: holding the folder itself stalls nothing, and one that waits
// too long gives up having touched nothing.
TEST_F(InstallTest, InstallationsIntoOneFolderTakeTurns)
{
    using namespace std::chrono_literals;
    auto const lock = m_apps / updater::install::lock_name;
    struct Case {
        char const* label;
        fs::path held;
        std::optional<std::chrono::milliseconds> released_after; // none: held throughout
        std::optional<std::string> error;
    } const cases[] = {
        { "the folder is held", m_apps, std::nullopt, std::nullopt },
        { "another installation ends meanwhile", lock, 300ms, std::nullopt },
        { "another installation goes on", lock, std::nullopt, "Another installation of this application is in progress." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_bundle);
        make_bundle(m_bundle, "1.0.3");
        // The lock file is created when missing, with access for its owner alone, whereas the
        // folder is opened as it stands.
        int const held = ::open(c.held.c_str(), O_RDONLY | O_CLOEXEC | (c.held == lock ? O_CREAT : O_DIRECTORY), 0600);
        ASSERT_GE(held, 0);
        // A flock lock belongs to the opened file, not to the process, so this one also holds off
        // an installation running in the same process.
        ASSERT_EQ(::flock(held, LOCK_EX), 0);

        auto const started = std::chrono::steady_clock::now();
        Result<updater::install::Installed> result;
        // Runs on a thread of its own so that the test can release the lock while the installation
        // waits. It gives up after one second.
        std::thread worker([&] { result = install({ .lock_wait = 1s }); });
        if (c.released_after) {
            std::this_thread::sleep_for(*c.released_after);
            // After 300 ms under the lock the old version must still be there: the waiting
            // installation has not replaced anything. Closing the descriptor then releases the
            // lock.
            expect_version_at(m_bundle, "1.0.3");
            ::close(held);
        }
        worker.join();
        auto const waited = std::chrono::steady_clock::now() - started;
        // Held until the installation has returned, by success or by giving up.
        if (!c.released_after)
            ::close(held);

        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, *c.error);
            // It has to wait the full second before giving up. In the other cases the installation
            // ends within that second, including the one that waits 300 ms.
            EXPECT_GE(waited, 1s);
            expect_version_at(m_bundle, "1.0.3");
            // Two more than the bundle's contents: the bundle folder itself and the lock file the
            // test created. A working directory would make it three or more.
            EXPECT_EQ(tree(m_apps).size(), tree(m_bundle).size() + 2) << "the bundle and the holder's lock file";
            // The installation that gave up leaves the other holder's lock file alone, so the test
            // removes it before the check for leftovers.
            fs::remove(lock);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_LT(waited, 1s);
            expect_version_at(m_bundle, "1.0.4");
        }
        expect_no_working_dirs();
    }
}

TEST(RescueName, KeepsTheExtensionAfterTheMark)
{
    EXPECT_EQ(updater::install::rescue_name("/Applications/Corvalto.app"), "Corvalto (previous version).app");
    EXPECT_EQ(updater::install::rescue_name("/opt/corvalto"), "corvalto (previous version)");
    // Only the last extension is split off; the first dot stays part of the name.
    EXPECT_EQ(updater::install::rescue_name("/opt/my.tool.app"), "my.tool (previous version).app");
}

// How the tool runs.
struct ToolRun {
    std::string umask {}; // the umask it runs with, when given
    std::string as {}; // a command that runs it as another user, say
    // Replaced by a copy when the tool runs as a user who may not be able to reach the build tree.
    fs::path tool = tool_path();
};

// The real tool on a real bundle, as a release engineer runs it.
class InstallToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_tmp);
        fs::create_directories(m_home);
        make_bundle(m_bundle, "1.0.3");
        make_bundle(m_scratch.path() / "build/Corvalto.app", "1.0.4");
        write_package(m_package, pack_folder(m_scratch.path() / "build/Corvalto.app"));
    }

    static void write_package(fs::path const& path, std::vector<uint8_t> const& bytes)
    {
        write_file(path, std::string(bytes.begin(), bytes.end()));
    }

    // `corvalto-update install` of `package` over the bundle, with TMPDIR
    // and its state folder (the update log) inside the scratch folder.
    std::pair<int, std::string> run_tool(fs::path const& package, ToolRun const& run = {})
    {
        // The umask, when given, is set for the whole command line. `as` is inserted without
        // quotes, so it can hold several words or further variable assignments in front of the
        // tool. The variables stand before it and so reach the tool through the command it names.
        return run_shell_output((run.umask.empty() ? "" : "umask " + run.umask + "; ") + "TMPDIR=" + quote(m_tmp) + " XDG_STATE_HOME=" + quote(m_user / "state") + " " + run.as + " "
            + quote(run.tool) + " install --package " + quote(package) + " --bundle " + quote(m_bundle));
    }

    std::vector<std::string> working_dirs() const
    {
        std::vector<std::string> found;
        // Looks in TMPDIR as well as beside the bundle, because a leftover in either place counts.
        // The lock file has the same prefix and would be found too.
        for (auto const& area : { m_tmp, m_apps }) {
            for (auto const& entry : fs::directory_iterator(area)) {
                if (entry.path().filename().native().starts_with(".corvalto-"))
                    found.push_back(entry.path());
            }
        }
        return found;
    }

    // Under /tmp, whatever TMPDIR says: an ordinary user must reach it.
    ScratchDir m_scratch { "/tmp" };
    // Holds everything the user running the tool has to write to. The package and the build folder
    // stay outside, so a test can give this part alone to another user.
    fs::path m_user { m_scratch.path() / "user" };
    fs::path m_apps { m_user / "Applications" };
    fs::path m_tmp { m_user / "tmp" };
    fs::path m_home { m_user / "home" };
    fs::path m_bundle { m_apps / "Corvalto.app" };
    fs::path m_package { m_scratch.path() / "package.tar.gz" };
};

// A package may hold read-only folders; an ordinary user must still be able to
// remove the old tree holding them, update after update. The user runs a copy
// of the tool, which it can reach wherever the build tree is.
TEST_F(InstallToolTest, ReadOnlyFoldersLeaveNothingBehindForAnOrdinaryUser)
{
    auto const bytes = make_archive(json::array({
        { { "name", "Corvalto.app/Info.plist" }, { "data", info_plist(test_bundle_id, "corvalto", "1.0.4") } },
        { { "name", "Corvalto.app/corvalto" }, { "data", "#!/bin/sh\n" }, { "mode", 0755 } },
        { { "name", "Corvalto.app/Contents/Resources/sealed/" }, { "type", "dir" }, { "mode", 0555 } },
        { { "name", "Corvalto.app/Contents/Resources/sealed/data" }, { "data", "x" }, { "mode", 0444 } },
    }));
    write_package(m_package, bytes);
    // SetUp() made a bundle with its identity under Contents, while this package has it at the
    // root; the two layouts must agree for the package to be accepted.
    fs::remove_all(m_bundle);
    write_file(m_bundle / "Info.plist", info_plist(test_bundle_id, "corvalto", "1.0.3"));
    write_file(m_bundle / "corvalto", "#!/bin/sh\n", fs::perms(0755));
    ToolRun run;
    // Made only when the tests run as root, and kept here so that the copied tool outlives both
    // rounds.
    std::optional<ToolCopy> copy;
    if (::geteuid() == 0) {
        if (run_shell("command -v setpriv >/dev/null") != 0)
            GTEST_SKIP() << "setpriv is needed to run the tool as an ordinary user";
        // The other user gets the user folder, and mode 0711 lets it pass through the scratch
        // folder without listing it. mkdtemp had made that folder 0700.
        ASSERT_EQ(run_shell("chown -R 65534:65534 " + quote(m_user) + " && chmod 0711 " + quote(m_scratch.path())), 0);
        copy.emplace();
        run = { .as = "setpriv --reuid=65534 --regid=65534 --clear-groups", .tool = copy->tool() };
    }
    // The first round replaces the simple tree made above. The second has to remove the tree the
    // first one installed, with its read-only folder, which is the case that matters.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto const [status, output] = run_tool(m_package, run);
        EXPECT_EQ(status, 0) << output;
        // A successful installation prints nothing.
        EXPECT_EQ(output, "");
        EXPECT_EQ(read_file(m_bundle / "Contents/Resources/sealed/data"), "x");
        EXPECT_EQ(working_dirs(), std::vector<std::string> {});
    }
    // The user's own update log has a line for each.
    std::istringstream log(read_file(m_user / "state/corvalto/update.log"));
    // The byte count logged is the size of the compressed archive, not of the files in it.
    std::string const fields = "\tstep=install\tfrom=-\tto=-\tbytes=" + std::to_string(bytes.size()) + "\t";
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        EXPECT_NE(line.find(fields), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("\tresult=ok")) << line;
    }
    EXPECT_EQ(lines, 2);
    // The installed tree still has the read-only folder, which would keep the scratch folder from
    // being removed when the tests run as an ordinary user.
    run_shell("chmod -R u+w " + quote(m_user));
}

// What is not this application's folder, and a package that is not this
// application, are refused with the reason; nothing anywhere changes.
TEST_F(InstallToolTest, RefusesAndTouchesNothing)
{
    auto const prefix = m_user / "usr/local";
    write_file(prefix / "corvalto", "#!/bin/sh\n", fs::perms(0755));
    // The folder holds the program and even a module of it beside unrelated files, yet without an
    // Info.plist it must not be replaced, since everything else in it would be lost.
    write_file(prefix / "corvalto-updater.so", "module");
    write_file(prefix / "bin/other-tool", "#!/bin/sh\n", fs::perms(0755));
    write_file(prefix / "share/doc/keep/README", "keep");
    fs::create_symlink(m_bundle, m_apps / "Link.app");
    auto const without_executable = m_scratch.path() / "no-executable/Corvalto.app";
    make_bundle(without_executable, "1.0.4");
    fs::rename(without_executable / "Contents/MacOS/corvalto", without_executable / "Contents/MacOS/corvalto-1.0.4");
    write_package(m_scratch.path() / "no-executable.tar.gz", pack_folder(without_executable));

    struct Case {
        char const* label;
        fs::path bundle;
        fs::path package;
        std::string message;
    } const cases[] = {
        { "a shared prefix holding the program", prefix, m_package,
            "`" + prefix.native() + "` is not an application folder: it has no Info.plist naming the application." },
        { "a link to the application folder", m_apps / "Link.app", m_package,
            "`" + (m_apps / "Link.app").native() + "` is not an application folder: it is a symbolic link." },
        { "a package without the executable", m_bundle, m_scratch.path() / "no-executable.tar.gz",
            "The update package has no executable file at `Contents/MacOS/corvalto`." },
    };
    // Everything but the user's update log, which tells of each refusal.
    auto const files = [&] {
        auto all = snapshot(m_scratch.path());
        // Paths are relative to the scratch folder, so the log's entries begin with user/state.
        std::erase_if(all, [](auto const& entry) { return entry.first.starts_with("user/state"); });
        return all;
    };
    auto const before = files();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_bundle = c.bundle;
        auto const [status, output] = run_tool(c.package);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(output, c.message + "\n");
        EXPECT_EQ(files(), before);
    }
}

// Folders with a working directory's name that an installation of this
// user did not make, wherever they are, are neither restored nor cleared.
TEST_F(InstallToolTest, LeavesOtherUsersFoldersAlone)
{
    // This file does not exist. Restoring a planted folder would move its current_app to the path
    // `origin` names, so the file's appearance would give that away.
    auto const victim = m_home / ".profile";
    // The folders differ in what disqualifies them: the mode, the owner, or, for the last one,
    // just an origin that is not the bundle being installed.
    struct Case {
        char const* label;
        fs::path folder;
        fs::perms mode;
        bool other_user;
        fs::path origin;
    } const cases[] = {
        { "in TMPDIR, open to all", m_tmp / ".corvalto-backup-Plant1", fs::perms(0777), false, victim },
        { "beside the bundle, open to all", m_apps / ".corvalto-backup-Plant2", fs::perms(0777), false, victim },
        { "beside the bundle, another user's", m_apps / ".corvalto-backup-Plant3", fs::perms(0700), true, victim },
        { "beside the bundle, naming another path", m_apps / ".corvalto-backup-Plant4", fs::perms(0700), false, victim },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.other_user && ::geteuid() != 0)
            continue;
        fs::create_directory(c.folder);
        write_file(c.folder / "current_app", "planted");
        fs::create_symlink(c.origin, c.folder / "origin");
        // Set after the contents are in place and stated exactly, so the umask does not narrow
        // 0777.
        fs::permissions(c.folder, c.mode);
        if (c.other_user) {
            ASSERT_EQ(run_shell("chown -hR 65534:65534 " + quote(c.folder)), 0);
        }
        // Taken after the owner was changed, because a snapshot includes the owner and the mode.
        auto const before = snapshot(c.folder);

        auto const [status, output] = run_tool(m_package);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "");
        EXPECT_EQ(read_file(m_bundle / "Contents/Resources/version.txt"), "1.0.4");
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
        EXPECT_EQ(snapshot(c.folder), before);
        // Removed first, so that working_dirs() reports only what the tool left and the next case
        // starts without this folder.
        fs::remove_all(c.folder);
        EXPECT_EQ(working_dirs(), std::vector<std::string> {});
    }
}

// Holding the bundle's folder stalls nothing; the lock file is never taken
// from another user or through a link.
TEST_F(InstallToolTest, TheLockIsTheInstallationsOwn)
{
    auto const lock = m_apps / updater::install::lock_name;
    // The file the planted link leads to. Its contents and mode are checked after each run, so
    // opening the link for writing or changing its mode would show.
    auto const target = m_user / "someone-elses-file";
    auto const not_ours = "Cannot lock the installation: `" + lock.native() + "` is not a file of this user.\n";
    struct Case {
        char const* label;
        // Puts the case's obstacle in place just before the tool runs, after the bundle was made
        // anew.
        std::function<void()> plant;
        std::string output;
        bool needs_root;
    } const cases[] = {
        { "the folder held by another process", [] {}, "", false },
        { "a link at the lock's name", [&] { fs::create_symlink(target, lock); }, not_ours, false },
        { "another user's file at the lock's name",
            [&] {
                write_file(lock, "", fs::perms(0644));
                ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
            },
            not_ours, true },
    };
    int const folder = ::open(m_apps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Held through all the cases by this process, while the tool runs in another; the first case
    // succeeds in spite of it.
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && ::geteuid() != 0)
            continue;
        fs::remove_all(m_bundle);
        make_bundle(m_bundle, "1.0.3");
        write_file(target, "keep", fs::perms(0600));
        c.plant();
        auto const [status, output] = run_tool(m_package);
        // An empty expected output stands for success: status 0 and version 1.0.4. With a message
        // the status is 1 and 1.0.3 stays.
        EXPECT_EQ(status, c.output.empty() ? 0 : 1);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(read_file(m_bundle / "Contents/Resources/version.txt"), c.output.empty() ? "1.0.4" : "1.0.3");
        EXPECT_EQ(read_file(target), "keep");
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
        // Removes a planted link and not its target. After a successful run the lock file is gone
        // already, and removing an absent file is no error.
        fs::remove(lock);
        EXPECT_EQ(working_dirs(), std::vector<std::string> {});
    }
    ::close(folder);
}

// Modes as tar gives them to an ordinary user, less the group and world
// write bits always; setuid, setgid and sticky bits never.
TEST_F(InstallToolTest, InstalledModesFollowTheUmaskAndAreNeverWritableByOthers)
{
    // The modes are wider than an installation may grant. Corvalto.app/implied has no entry of its
    // own, so its mode is not given by the archive.
    auto const bytes = make_archive(json::array({
        { { "name", "Corvalto.app/" }, { "type", "dir" }, { "mode", 0777 } },
        { { "name", "Corvalto.app/Info.plist" }, { "data", info_plist(test_bundle_id, "corvalto", "1.0.4") }, { "mode", 0666 } },
        { { "name", "Corvalto.app/corvalto" }, { "data", "#!/bin/sh\n" }, { "mode", 0777 } },
        { { "name", "Corvalto.app/setuid" }, { "data", "#!/bin/sh\n" }, { "mode", 06755 } },
        { { "name", "Corvalto.app/open/" }, { "type", "dir" }, { "mode", 01777 } },
        { { "name", "Corvalto.app/implied/inside" }, { "data", "x" }, { "mode", 0640 } },
    }));
    write_package(m_package, bytes);
    fs::remove_all(m_bundle);
    write_file(m_bundle / "Info.plist", info_plist(test_bundle_id, "corvalto", "1.0.3"));
    write_file(m_bundle / "corvalto", "#!/bin/sh\n", fs::perms(0755));

    struct Case {
        char const* umask;
        // Expected modes are the archive's without the umask's bits, without 022 and without the
        // special bits. So 0666 under umask 027 becomes 0640, 06755 under 000 becomes 0755, and
        // 0640 under 077 becomes 0600. The implied folder comes out like one archived as 0777.
        mode_t plist, executable, setuid, open, implied, inside;
    } const cases[] = {
        { "000", 0644, 0755, 0755, 0755, 0755, 0640 },
        { "002", 0644, 0755, 0755, 0755, 0755, 0640 },
        { "022", 0644, 0755, 0755, 0755, 0755, 0640 },
        { "027", 0640, 0750, 0750, 0750, 0750, 0640 },
        { "077", 0600, 0700, 0700, 0700, 0700, 0600 },
    };
    // Each installation replaces the tree the one before it put there, under a different umask.
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string("umask ") + c.umask);
        auto const [status, output] = run_tool(m_package, { .umask = c.umask });
        ASSERT_EQ(status, 0) << output;
        // The empty path is the bundle folder itself. It is 0755 under every umask in the table,
        // even 077, unlike the folders inside it.
        std::pair<char const*, mode_t> const expected[] = {
            { "", S_IFDIR | 0755 },
            { "Info.plist", S_IFREG | c.plist },
            { "corvalto", S_IFREG | c.executable },
            { "setuid", S_IFREG | c.setuid },
            { "open", S_IFDIR | c.open },
            { "implied", S_IFDIR | c.implied },
            { "implied/inside", S_IFREG | c.inside },
        };
        for (auto const& [path, mode] : expected) {
            struct stat st;
            ASSERT_EQ(::lstat((m_bundle / path).c_str(), &st), 0) << path;
            // Compares the whole st_mode, so a wrong file type or a surviving setuid or sticky bit
            // fails as well.
            EXPECT_EQ(st.st_mode, mode) << path;
        }
    }
}

// A working directory that cannot be removed does not undo a successful
// installation; the tool says what is left.
TEST_F(InstallToolTest, ReportsWhatItCouldNotRemoveAndSucceeds)
{
    auto const stuck = m_bundle / "Contents/Resources/stuck";
    // Only this file is made immutable, so the folder around it can still be swapped out; it is
    // the removal of the old tree that fails.
    write_file(stuck, "immutable");
    if (run_shell("chattr +i " + quote(stuck) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a file immutable here (chattr +i needs root and a file system that has the flag)";
    auto const [status, output] = run_tool(m_package);
    auto const left = working_dirs();
    // The flags are cleared before the assertions, so that a failing one does not leave behind a
    // tree that the scratch folder cannot remove.
    for (auto const& path : left)
        run_shell("chattr -R -i " + quote(path));
    EXPECT_EQ(status, 0) << output;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(output, "failed to remove `" + left[0] + "`: Operation not permitted (os error 1)\n");
    EXPECT_EQ(read_file(m_bundle / "Contents/Resources/version.txt"), "1.0.4");
}

// The swap that cannot be flushed to disk stands, but the old tree is not
// removed after it: both working directories stay, said as a cleanup failure,
// and the next installation clears them. strace makes the first fsync (the
// one after the swap) fail; LeakSanitizer (in a sanitizer build) needs ptrace
// itself, which strace holds.
TEST_F(InstallToolTest, KeepsTheOldTreeWhenTheSwapCannotBeFlushed)
{
    // Tries the same kind of injection on a harmless command first, since strace may be absent,
    // too old or not permitted to trace.
    if (run_shell("strace -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace cannot inject a failure here";
    // when=1 fails just the first fsync, and -f follows child processes. The ASAN_OPTIONS
    // expression keeps options that are already set and adds its own after a colon.
    auto const [status, output] = run_tool(m_package,
        { .as = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                "strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:error=EIO:when=1" });
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "failed to flush `" + m_apps.native() + "`: Input/output error (os error 5)\n");
    EXPECT_EQ(read_file(m_bundle / "Contents/Resources/version.txt"), "1.0.4");
    // One holds the old tree that the swap brought out, and neither is removed until the swap is
    // known to be on disk.
    EXPECT_EQ(working_dirs().size(), 2u);

    // Runs without strace, so the flush works and the directories from the first run are cleared
    // along with its own.
    auto const [again, again_output] = run_tool(m_package);
    EXPECT_EQ(again, 0) << again_output;
    EXPECT_EQ(working_dirs(), std::vector<std::string> {});
}

// A bundle on another file system than the temporary directory: a tmpfs in a
// private mount namespace, the real tool inside it.
class OtherVolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tries the namespace with a command that does nothing, because a system may forbid
        // unprivileged users to create one.
        if (run_shell("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "unshare is not permitted here";
        make_bundle(m_scratch.path() / "build/Corvalto.app", "1.0.4");
        auto const package = pack_folder(m_scratch.path() / "build/Corvalto.app");
        write_file(m_package, std::string(package.begin(), package.end()));
        // Kept outside the volume; each test copies it onto the file system it mounts inside the
        // namespace.
        make_bundle(m_scratch.path() / "old/Corvalto.app", "1.0.3");
        fs::create_directories(m_volume);
    }

    // Runs `body` inside the namespace with the tool and paths as variables.
    std::pair<int, std::string> in_namespace(std::string const& body)
    {
        // `set -e` ends the script at the first failing command, so a failed mount or copy shows
        // in the exit status. TMPDIR points into the scratch folder, which is not on the file
        // system mounted at $VOL.
        auto const script = "set -e; TOOL=" + quote(tool_path()) + "; PKG=" + quote(m_package) + "; VOL=" + quote(m_volume)
            + "; OLD=" + quote(m_scratch.path() / "old/Corvalto.app") + "; export TMPDIR=" + quote(m_scratch.path())
            + " XDG_STATE_HOME=" + quote(m_scratch.path() / "state") + "; " + body;
        // The finished script is quoted once more to pass through the outer shell as a single
        // argument; the quotes around the paths inside it then serve the inner shell.
        return run_shell_output("unshare --user --map-root-user --mount sh -c " + quote(script));
    }

    ScratchDir m_scratch;
    fs::path m_package { m_scratch.path() / "package.tar.gz" };
    fs::path m_volume { m_scratch.path() / "volume" };
};

TEST_F(OtherVolumeTest, WorksBesideTheBundle)
{
    // The comparison of device numbers ends the script if the volume and TMPDIR turn out to share
    // a file system, which would make the test pointless.
    auto const [status, output] = in_namespace(
        "mount -t tmpfs none \"$VOL\"; cp -a \"$OLD\" \"$VOL/\"; "
        "[ \"$(stat -c %d \"$VOL\")\" != \"$(stat -c %d \"$TMPDIR\")\" ]; "
        "\"$TOOL\" install --package \"$PKG\" --bundle \"$VOL/Corvalto.app\"; "
        "ls -A \"$VOL\"; cat \"$VOL/Corvalto.app/Contents/Resources/version.txt\"");
    EXPECT_EQ(status, 0) << output;
    // `ls -A` lists hidden names too, so a working directory left on the volume would add a line.
    // The version has no newline of its own.
    EXPECT_EQ(output, "Corvalto.app\n1.0.4");
}

TEST_F(OtherVolumeTest, FailsWhenNoWorkingAreaSharesTheBundlesVolume)
{
    // The bundle is a mount point of its own: neither the temporary directory
    // nor its parent is on its volume.
    auto const [status, output] = in_namespace(
        "mkdir \"$VOL/Corvalto.app\"; mount -t tmpfs none \"$VOL/Corvalto.app\"; cp -a \"$OLD/.\" \"$VOL/Corvalto.app/\"; "
        "set +e; \"$TOOL\" install --package \"$PKG\" --bundle \"$VOL/Corvalto.app\"; echo \"status $?\"; "
        "ls -A \"$VOL\"; cat \"$VOL/Corvalto.app/Contents/Resources/version.txt\"");
    // This is the status of the last command in the script. `set +e` lets the script go on after
    // the tool fails, and the tool's own status is printed into the output.
    EXPECT_EQ(status, 0) << output;
    // The refusal comes with status 1, the old version is still in its mount, and nothing was left
    // beside it.
    EXPECT_EQ(output, "temp directory is not on the same mount point as the app\nstatus 1\nCorvalto.app\n1.0.3");
}

// A package that expands past the free space is refused before the file
// system fills, not when it is full: a 64 MiB file system, and packages of a
// few hundred KiB that declare more.
TEST_F(OtherVolumeTest, RefusesAPackageThatWouldFillTheFileSystem)
{
    constexpr int mib = 1024 * 1024;
    // Forty files of 2 MiB make 80 MiB: each would fit into the 64 MiB file system alone, but
    // together they do not.
    auto many_files = json::array({ { { "name", "Corvalto.app/Contents/Info.plist" }, { "data", info_plist(test_bundle_id, "corvalto", "1.0.4") } } });
    for (int i = 0; i < 40; ++i)
        many_files.push_back({ { "name", "Corvalto.app/Contents/Resources/part" + std::to_string(i) }, { "zeros", 2 * mib } });
    struct Case {
        char const* label;
        json entries;
        // A lower bound for the figure in the message. The 100 MiB file must be counted with
        // something on top, at least 101; for the many files it is enough that the figure reaches
        // the size of the file system.
        double needed_mib; // at least
    } const cases[] = {
        { "one large file", json::array({ { { "name", "Corvalto.app/Contents/Resources/large" }, { "zeros", 100 * mib } } }), 101 },
        { "many files that add up", many_files, 64 },
    };
    std::string const refused = "not enough free space to unpack the package: it needs at least ";
    std::string const rest = " is free\nstatus 1\nCorvalto.app\n1.0.3";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const package = make_archive(c.entries);
        // The zeros compress to very little, so the size of the package itself gives no hint that
        // it would not fit.
        ASSERT_LT(package.size(), 1024u * 1024u);
        write_file(m_package, std::string(package.begin(), package.end()));
        auto const [status, output] = in_namespace(
            "mount -t tmpfs -o size=64m none \"$VOL\"; cp -a \"$OLD\" \"$VOL/\"; "
            "set +e; \"$TOOL\" install --package \"$PKG\" --bundle \"$VOL/Corvalto.app\"; echo \"status $?\"; "
            "ls -A \"$VOL\"; cat \"$VOL/Corvalto.app/Contents/Resources/version.txt\"");
        EXPECT_EQ(status, 0) << output;
        // The figures in between depend on what the file system itself uses, so only the text
        // around them is compared exactly. The end also shows that the old version is still there
        // and nothing lies beside it.
        ASSERT_TRUE(output.starts_with(refused) && output.ends_with(rest)) << output;
        // "101.0 MiB and 63.9 MiB"
        double needed = 0;
        double free = 0;
        char and_word[4] = {};
        // Three conversions must succeed: both numbers and the word between them, which fills the
        // four-byte buffer together with its terminator.
        ASSERT_EQ(std::sscanf(output.c_str() + refused.size(), "%lf MiB %3s %lf MiB", &needed, and_word, &free), 3) << output;
        EXPECT_GE(needed, c.needed_mib);
        // The old bundle takes up little of the 64 MiB. A lower figure would mean that part of the
        // package had been unpacked before the refusal.
        EXPECT_GT(free, 62);
        EXPECT_LE(free, 64);
    }
}

}
