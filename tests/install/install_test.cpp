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
    int move(fs::path const& from, fs::path const& to) override
    {
        calls.emplace_back(from, to);
        if (rule) {
            if (int error = rule(from, to); error >= 0)
                return error;
        }
        return m_real.move(from, to);
    }
    MoveRule rule; // returns -1 to let the real rename run
    std::vector<std::pair<fs::path, fs::path>> calls;

private:
    updater::platform::RenameMover m_real;
};

class RefusingSwapper final : public updater::platform::Swapper {
public:
    int exchange(fs::path const&, fs::path const&) override { return error; }
    int error { EXDEV };
};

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
    bool run(ElevatedMove const& move) override
    {
        ran_on = std::this_thread::get_id();
        auto argv = updater::platform::pkexec_command(m_helper, move);
        return run_shell("/bin/sh -c " + quote(argv.at(3))) == 0;
    }
    std::optional<std::thread::id> ran_on;

private:
    fs::path m_helper;
};

// The user dismissed the password prompt.
class CancelledElevated final : public updater::platform::ElevatedRunner {
public:
    bool run(ElevatedMove const&) override
    {
        ++calls;
        return false;
    }
    int calls { 0 };
};

// A main loop that takes the task and drops it unrun.
class DroppingMainThread final : public updater::platform::MainThreadRunner {
public:
    explicit DroppingMainThread(bool accept)
        : m_accept(accept)
    {
    }
    bool run_on_main(std::function<void()>) override { return m_accept; }

private:
    bool m_accept;
};

// A main loop served by the test's own thread.
class QueuedMainThread final : public updater::platform::MainThreadRunner {
public:
    bool run_on_main(std::function<void()> task) override
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_changed.notify_all();
        return true;
    }
    void serve_until(std::atomic<bool> const& done)
    {
        std::unique_lock lock(m_mutex);
        while (!done) {
            if (m_tasks.empty()) {
                m_changed.wait_for(lock, std::chrono::milliseconds(10));
                continue;
            }
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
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

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_apps);
        fs::create_directories(m_tmp);
        fs::create_directories(m_home);
        make_bundle(m_bundle, "1.0.3");
        make_bundle(m_scratch.path() / "build/Corvalto.app", "1.0.4");
        // An old folder time, so that the touch after the swap shows.
        run_shell("touch -d 2001-01-01 " + quote(m_scratch.path() / "build/Corvalto.app"));
        m_package = pack_folder(m_scratch.path() / "build/Corvalto.app");
        ASSERT_FALSE(m_package.empty());
    }

    void refuse_swap(int error)
    {
        m_refusing.error = error;
        m_swapper = &m_refusing;
    }

    updater::platform::Platform platform()
    {
        return { *m_swapper, m_mover, m_toucher, *m_elevated, *m_main_thread, m_tmp, m_home };
    }

    Result<updater::install::Installed> install()
    {
        auto p = platform();
        return updater::install::install(m_package, m_bundle, p);
    }

    void expect_version_at(fs::path const& path, std::string const& version)
    {
        EXPECT_EQ(read_file(path / "Contents/Resources/version.txt"), version);
        auto other = version == "1.0.3" ? "1.0.4" : "1.0.3";
        EXPECT_TRUE(fs::exists(path / ("Contents/Resources/only-" + version + ".txt")));
        EXPECT_FALSE(fs::exists(path / (std::string("Contents/Resources/only-") + other + ".txt")));
    }

    // No working directory is left in either candidate area.
    void expect_no_working_dirs()
    {
        for (auto const& area : { m_tmp, m_apps }) {
            for (auto const& entry : fs::directory_iterator(area)) {
                auto name = entry.path().filename().native();
                EXPECT_FALSE(name.starts_with(updater::install::backup_prefix) || name.starts_with(updater::install::staging_prefix)) << entry.path();
            }
        }
    }

    ScratchDir m_scratch;
    fs::path m_apps { m_scratch.path() / "Applications" };
    fs::path m_tmp { m_scratch.path() / "tmp" };
    fs::path m_home { m_scratch.path() / "home" };
    fs::path m_bundle { m_apps / "Corvalto.app" };
    std::vector<uint8_t> m_package;

    updater::platform::ExchangeSwapper m_exchange;
    RefusingSwapper m_refusing;
    updater::platform::Swapper* m_swapper { &m_exchange };
    RecordingMover m_mover;
    RecordingToucher m_toucher;
    CancelledElevated m_cancelled;
    updater::platform::ElevatedRunner* m_elevated { &m_cancelled };
    updater::platform::InlineMainThreadRunner m_inline;
    updater::platform::MainThreadRunner* m_main_thread { &m_inline };
};

TEST_F(InstallTest, SwapReplacesTheBundleInOneStep)
{
    ASSERT_TRUE(install().has_value());
    expect_version_at(m_bundle, "1.0.4");
    EXPECT_EQ(fs::status(m_bundle).permissions(), fs::perms(0755));
    EXPECT_TRUE(m_mover.calls.empty());
    EXPECT_EQ(m_cancelled.calls, 0);
    EXPECT_EQ(m_toucher.touched, std::vector<fs::path> { m_bundle });
    struct stat st;
    ASSERT_EQ(::stat(m_bundle.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000000000 + 100000000) << "the bundle was touched";
    expect_no_working_dirs();
    EXPECT_EQ(tree(m_apps).size(), tree(m_bundle).size() + 1);
}

TEST_F(InstallTest, InstallsUnderTheInstalledNameWhateverTheTopFolder)
{
    fs::rename(m_scratch.path() / "build/Corvalto.app", m_scratch.path() / "build/Corvalto-1.0.4-x86_64.app");
    m_package = pack_folder(m_scratch.path() / "build/Corvalto-1.0.4-x86_64.app");
    ASSERT_TRUE(install().has_value());
    expect_version_at(m_bundle, "1.0.4");
    EXPECT_EQ(fs::directory_iterator(m_apps)->path(), m_bundle);
}

TEST_F(InstallTest, PlainMovesWhenTheFileSystemRefusesTheSwap)
{
    for (int error : { EXDEV, EINVAL, ENOTSUP }) {
        SCOPED_TRACE(error);
        fs::remove_all(m_bundle);
        make_bundle(m_bundle, "1.0.3");
        m_mover.calls.clear();
        refuse_swap(error);

        ASSERT_TRUE(install().has_value());
        expect_version_at(m_bundle, "1.0.4");
        ASSERT_EQ(m_mover.calls.size(), 2u);
        auto const backup = m_mover.calls[0].second;
        EXPECT_EQ(m_mover.calls[0].first, m_bundle);
        EXPECT_EQ(backup.filename(), "current_app");
        EXPECT_TRUE(backup.parent_path().filename().native().starts_with(updater::install::backup_prefix));
        EXPECT_EQ(backup.parent_path().parent_path(), m_tmp);
        EXPECT_TRUE(m_mover.calls[1].first.filename().native().starts_with(updater::install::staging_prefix));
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
        size_t moves;
    } const cases[] = {
        { "moving the old bundle aside", [](auto&, auto&) { return EIO; }, 1 },
        { "moving the new bundle in",
            [&](fs::path const& from, fs::path const&) { return from == m_bundle || from.filename() == "current_app" ? -1 : EIO; }, 3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_mover.calls.clear();
        m_mover.rule = c.rule;
        auto const result = install();
        ASSERT_FALSE(result.has_value());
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
        MoveRule move_rule;
    } const refusals[] = {
        { "swap: EACCES", EACCES, nullptr },
        { "swap: EPERM", EPERM, nullptr },
        { "swap: EXDEV, moves: EACCES", EXDEV, [](auto&, auto&) { return EACCES; } },
    };
    for (auto const& refusal : refusals) {
        for (auto const& helper : { swap_helper_path(), refusing_helper }) {
            SCOPED_TRACE(helper.native() + " after " + refusal.label);
            fs::remove_all(m_bundle);
            make_bundle(m_bundle, "1.0.3");
            refuse_swap(refusal.swap_error);
            m_mover.rule = refusal.move_rule;
            ShellElevated elevated(helper);
            m_elevated = &elevated;

            ASSERT_TRUE(install().has_value());
            expect_version_at(m_bundle, "1.0.4");
            EXPECT_TRUE(elevated.ran_on.has_value());
            expect_no_working_dirs();
        }
    }
}

TEST_F(InstallTest, ElevatedStepRunsOnTheMainThreadWhileTheWorkerWaits)
{
    refuse_swap(EACCES);
    ShellElevated elevated(swap_helper_path());
    m_elevated = &elevated;
    QueuedMainThread main_thread;
    m_main_thread = &main_thread;

    std::atomic<bool> done { false };
    Result<updater::install::Installed> result;
    std::thread worker([&] {
        result = install();
        done = true;
    });
    main_thread.serve_until(done);
    worker.join();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(elevated.ran_on, std::this_thread::get_id());
    expect_version_at(m_bundle, "1.0.4");
}

TEST_F(InstallTest, AnElevatedFailureLeavesTheBundleAndOneMessage)
{
    refuse_swap(EACCES);
    auto const failing_helper = m_scratch.path() / "broken-swap";
    write_file(failing_helper, "#!/bin/sh\necho something else\n", fs::perms(0755));
    ShellElevated failing(failing_helper);
    DroppingMainThread refusing_loop(false);
    DroppingMainThread dropping_loop(true);

    struct Case {
        char const* label;
        updater::platform::ElevatedRunner* elevated;
        updater::platform::MainThreadRunner* main_thread;
    } const cases[] = {
        { "prompt cancelled", &m_cancelled, &m_inline },
        { "script exits 1", &failing, &m_inline },
        { "task not delivered", &m_cancelled, &refusing_loop },
        { "task dropped unrun", &m_cancelled, &dropping_loop },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_elevated = c.elevated;
        m_main_thread = c.main_thread;
        auto const result = install();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "Failed to move the new app into place");
        expect_version_at(m_bundle, "1.0.3");
        expect_no_working_dirs();
    }
    EXPECT_EQ(m_cancelled.calls, 1);
}

TEST_F(InstallTest, RescuesTheOldBundleWhenItCannotBePutBack)
{
    refuse_swap(EXDEV);
    // The old bundle goes aside, then neither the new one nor the old one can
    // go back in its place.
    m_mover.rule = [&](fs::path const& from, fs::path const& to) {
        if (from == m_bundle || to != m_bundle)
            return -1;
        return EIO;
    };
    auto const rescue_in_apps = m_apps / "Corvalto (previous version).app";
    auto const rescue_in_home = m_home / "Corvalto (previous version).app";

    struct Case {
        char const* label;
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
        auto const where = c.expected.value_or(m_mover.calls.at(0).second);
        m_mover.calls.clear();
        EXPECT_EQ(result.error().message, "failed to install the update and to restore the previous app, which was left at " + where.native());
        expect_version_at(where, "1.0.3");
        EXPECT_FALSE(fs::exists(m_bundle));
        for (auto const& path : c.occupied)
            EXPECT_EQ(read_file(path), "someone else's");
        if (!c.expected) {
            EXPECT_EQ(where.filename(), "current_app");
            fs::remove_all(where.parent_path());
        }
        expect_no_working_dirs();
    }
}

TEST_F(InstallTest, FailuresBeforeTheReplacementLeaveNothingBehind)
{
    auto const result_for = [&](std::vector<uint8_t> package, fs::path bundle) {
        m_package = std::move(package);
        m_bundle = std::move(bundle);
        return install();
    };
    auto const package = m_package;
    auto const bundle = m_bundle;
    std::string const text = "plain text";

    auto missing = result_for(package, m_apps / "Missing.app");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    auto corrupt = result_for({ text.begin(), text.end() }, bundle);
    ASSERT_FALSE(corrupt.has_value());
    EXPECT_EQ(corrupt.error().message, "invalid gzip header");
    expect_version_at(bundle, "1.0.3");
    expect_no_working_dirs();
    EXPECT_TRUE(m_toucher.touched.empty());
}

TEST_F(InstallTest, WorksBesideTheBundleWithoutATemporaryDirectory)
{
    refuse_swap(EXDEV);
    auto p = platform();
    p.temp_dir = m_scratch.path() / "does-not-exist";
    m_mover.rule = [&](fs::path const& from, fs::path const&) {
        // The working area is the bundle's folder.
        EXPECT_EQ(from.parent_path(), m_apps);
        return -1;
    };
    ASSERT_TRUE(updater::install::install(m_package, m_bundle, p).has_value());
    EXPECT_EQ(m_mover.calls.size(), 2u);
    expect_version_at(m_bundle, "1.0.4");
    expect_no_working_dirs();
}

// What installations killed at different moments leave, in both working
// areas: the next installation clears it and puts an application that was
// moved aside back, but leaves what a running installation holds.
TEST_F(InstallTest, ClearsWhatCrashedInstallationsLeft)
{
    auto const orphan = m_tmp / ".corvalto-backup-Orphan";
    make_bundle(orphan / "current_app", "1.0.3");
    fs::create_symlink(fs::absolute(m_bundle), orphan / "origin");
    fs::remove_all(m_bundle);
    auto const partial = m_tmp / ".corvalto-staging-Halfwy";
    write_file(partial / "Contents/Resources/locked/file", "x");
    fs::permissions(partial / "Contents/Resources/locked", fs::perms(0555));
    auto const swapped_out = m_apps / ".corvalto-staging-OldApp";
    make_bundle(swapped_out, "1.0.2");
    auto const empty_backup = m_apps / ".corvalto-backup-Empty1";
    fs::create_directory(empty_backup);
    auto const held = m_tmp / ".corvalto-staging-Runnin";
    fs::create_directory(held);
    int const held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);
    auto const unrelated = m_tmp / ".corvalto-staging-NotOurs-name";
    fs::create_directory(unrelated);

    // The old application is back even when the new package is refused.
    auto const corrupt = std::string("plain text");
    m_package.assign(corrupt.begin(), corrupt.end());
    auto const refused = install();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid gzip header");
    expect_version_at(m_bundle, "1.0.3");
    for (auto const& gone : { orphan, partial, swapped_out, empty_backup })
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(unrelated));

    ::close(held_fd);
    m_package = pack_folder(m_scratch.path() / "build/Corvalto.app");
    auto const installed = install();
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_TRUE(installed->cleanup_failures.empty());
    expect_version_at(m_bundle, "1.0.4");
    EXPECT_TRUE(fs::exists(unrelated));
    fs::remove(unrelated);
    expect_no_working_dirs();
}

TEST_F(InstallTest, InstallationsIntoOneFolderTakeTurns)
{
    int const folder = ::open(m_apps.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    std::atomic<bool> done { false };
    Result<updater::install::Installed> result;
    std::thread worker([&] {
        result = install();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    expect_version_at(m_bundle, "1.0.3");
    ::close(folder);
    worker.join();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    expect_version_at(m_bundle, "1.0.4");
}

TEST(RescueName, KeepsTheExtensionAfterTheMark)
{
    EXPECT_EQ(updater::install::rescue_name("/Applications/Corvalto.app"), "Corvalto (previous version).app");
    EXPECT_EQ(updater::install::rescue_name("/opt/corvalto"), "corvalto (previous version)");
    EXPECT_EQ(updater::install::rescue_name("/opt/my.tool.app"), "my.tool (previous version).app");
}

// The real tool on a real bundle, as a release engineer runs it.
class InstallToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_tmp);
        make_bundle(m_bundle, "1.0.3");
    }

    // Runs the tool with TMPDIR and its state folder (the update log) inside
    // the scratch folder, prefixed by `as` (a command that runs it as another
    // user, say).
    std::pair<int, std::string> run_tool(fs::path const& package, std::string const& as = "")
    {
        return run_shell_output("TMPDIR=" + quote(m_tmp) + " XDG_STATE_HOME=" + quote(m_user / "state") + " " + as + " "
            + quote(tool_path()) + " install --package " + quote(package) + " --bundle " + quote(m_bundle));
    }

    std::vector<std::string> working_dirs() const
    {
        std::vector<std::string> found;
        for (auto const& area : { m_tmp, m_apps }) {
            for (auto const& entry : fs::directory_iterator(area)) {
                if (entry.path().filename().native().starts_with(".corvalto-"))
                    found.push_back(entry.path());
            }
        }
        return found;
    }

    ScratchDir m_scratch;
    fs::path m_user { m_scratch.path() / "user" };
    fs::path m_apps { m_user / "Applications" };
    fs::path m_tmp { m_user / "tmp" };
    fs::path m_bundle { m_apps / "Corvalto.app" };
};

// A package may hold read-only folders; an ordinary user must still be able to
// remove the old tree holding them, update after update.
TEST_F(InstallToolTest, ReadOnlyFoldersLeaveNothingBehindForAnOrdinaryUser)
{
    auto const package = m_scratch.path() / "package.tar.gz";
    auto const bytes = make_archive(json::array({
        { { "name", "Corvalto.app/Contents/MacOS/corvalto" }, { "data", "#!/bin/sh\n" }, { "mode", 0755 } },
        { { "name", "Corvalto.app/Contents/Resources/sealed/" }, { "type", "dir" }, { "mode", 0555 } },
        { { "name", "Corvalto.app/Contents/Resources/sealed/data" }, { "data", "x" }, { "mode", 0444 } },
    }));
    write_file(package, std::string(bytes.begin(), bytes.end()));
    std::string as;
    if (::geteuid() == 0) {
        if (run_shell("command -v setpriv >/dev/null") != 0)
            GTEST_SKIP() << "setpriv is needed to run the tool as an ordinary user";
        ASSERT_EQ(run_shell("chown -R 65534:65534 " + quote(m_user) + " && chmod 0711 " + quote(m_scratch.path())), 0);
        as = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    }
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto const [status, output] = run_tool(package, as);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "");
        EXPECT_EQ(read_file(m_bundle / "Contents/Resources/sealed/data"), "x");
        EXPECT_EQ(working_dirs(), std::vector<std::string> {});
    }
    // The user's own update log has a line for each.
    std::istringstream log(read_file(m_user / "state/corvalto/update.log"));
    std::string const fields = "\tstep=install\tfrom=-\tto=-\tbytes=" + std::to_string(bytes.size()) + "\t";
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        EXPECT_NE(line.find(fields), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("\tresult=ok")) << line;
    }
    EXPECT_EQ(lines, 2);
    run_shell("chmod -R u+w " + quote(m_user));
}

// A working directory that cannot be removed does not undo a successful
// installation; the tool says what is left.
TEST_F(InstallToolTest, ReportsWhatItCouldNotRemoveAndSucceeds)
{
    auto const stuck = m_bundle / "Contents/Resources/stuck";
    write_file(stuck, "immutable");
    if (run_shell("chattr +i " + quote(stuck) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a file immutable here (chattr +i needs root and a file system that has the flag)";
    make_bundle(m_scratch.path() / "build/Corvalto.app", "1.0.4");
    auto const bytes = pack_folder(m_scratch.path() / "build/Corvalto.app");
    auto const package = m_scratch.path() / "package.tar.gz";
    write_file(package, std::string(bytes.begin(), bytes.end()));

    auto const [status, output] = run_tool(package);
    auto const left = working_dirs();
    for (auto const& path : left)
        run_shell("chattr -R -i " + quote(path));
    EXPECT_EQ(status, 0) << output;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(output, "failed to remove `" + left[0] + "`: Operation not permitted (os error 1)\n");
    EXPECT_EQ(read_file(m_bundle / "Contents/Resources/version.txt"), "1.0.4");
}

// A bundle on another file system than the temporary directory: a tmpfs in a
// private mount namespace, the real tool inside it.
class OtherVolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (run_shell("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "unshare is not permitted here";
        make_bundle(m_scratch.path() / "build/Corvalto.app", "1.0.4");
        auto const package = pack_folder(m_scratch.path() / "build/Corvalto.app");
        write_file(m_package, std::string(package.begin(), package.end()));
        make_bundle(m_scratch.path() / "old/Corvalto.app", "1.0.3");
        fs::create_directories(m_volume);
    }

    // Runs `body` inside the namespace with the tool and paths as variables.
    std::pair<int, std::string> in_namespace(std::string const& body)
    {
        auto const script = "set -e; TOOL=" + quote(tool_path()) + "; PKG=" + quote(m_package) + "; VOL=" + quote(m_volume)
            + "; OLD=" + quote(m_scratch.path() / "old/Corvalto.app") + "; export TMPDIR=" + quote(m_scratch.path())
            + " XDG_STATE_HOME=" + quote(m_scratch.path() / "state") + "; " + body;
        return run_shell_output("unshare --user --map-root-user --mount sh -c " + quote(script));
    }

    ScratchDir m_scratch;
    fs::path m_package { m_scratch.path() / "package.tar.gz" };
    fs::path m_volume { m_scratch.path() / "volume" };
};

TEST_F(OtherVolumeTest, WorksBesideTheBundle)
{
    auto const [status, output] = in_namespace(
        "mount -t tmpfs none \"$VOL\"; cp -a \"$OLD\" \"$VOL/\"; "
        "[ \"$(stat -c %d \"$VOL\")\" != \"$(stat -c %d \"$TMPDIR\")\" ]; "
        "\"$TOOL\" install --package \"$PKG\" --bundle \"$VOL/Corvalto.app\"; "
        "ls -A \"$VOL\"; cat \"$VOL/Corvalto.app/Contents/Resources/version.txt\"");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "Corvalto.app\n1.0.4");
}

TEST_F(OtherVolumeTest, FailsWhenNoWorkingAreaSharesTheBundlesVolume)
{
    // The bundle is a mount point of its own: neither the temporary directory
    // nor its parent is on its volume.
    auto const [status, output] = in_namespace(
        "mkdir \"$VOL/Corvalto.app\"; mount -t tmpfs none \"$VOL/Corvalto.app\"; cp -a \"$OLD/.\" \"$VOL/Corvalto.app/\"; "
        "set +e; \"$TOOL\" install --package \"$PKG\" --bundle \"$VOL/Corvalto.app\"; echo \"status $?\"; "
        "cat \"$VOL/Corvalto.app/Contents/Resources/version.txt\"");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "temp directory is not on the same mount point as the app\nstatus 1\n1.0.3");
}

}
