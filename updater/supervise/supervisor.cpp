#include "updater/supervise/supervisor.h"

#include "updater/install/folder_walk.h"
#include "updater/install/install.h"
#include "updater/install/working_area.h"
#include "updater/supervise/failed_release.h"
#include "updater/supervise/health.h"
#include <corvalto/fd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <corvalto/file.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvalto::updater::supervise {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Where a rollback by plain moves puts the failed version, in the kept folder.
constexpr char const* failed_name = "failed_app";
// After the health pipe closed without the line, how long the program's exit
// is waited for to tell why.
constexpr milliseconds closed_channel_grace { 500 };
// Without a process descriptor, how often the program's exit is looked for.
constexpr milliseconds exit_poll_step { 100 };
// Rounds of ending what a failed program left behind, each one generation.
constexpr int process_tree_rounds = 64;

milliseconds since(Clock::time_point began)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - began);
}

std::string seconds_text(milliseconds duration)
{
    auto const count = duration.count();
    if (count % 1000 == 0)
        return std::to_string(count / 1000) + " s";
    return std::to_string(count) + " ms";
}

std::vector<char*> pointers(std::vector<std::string>& items)
{
    std::vector<char*> out;
    for (auto& item : items)
        out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// This process's environment without a health variable of its own, plus the
// child's.
std::vector<std::string> child_environment(int fd)
{
    std::string const prefix = std::string(health_fd_variable) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!std::string_view(*entry).starts_with(prefix))
            environment.emplace_back(*entry);
    }
    environment.push_back(prefix + std::to_string(fd));
    return environment;
}

// The program in a process group of its own, with default signal handling
// and the pipe's write end as its only inherited extra descriptor. The
// attribute setters fail only on invalid values, which these are not.
Result<pid_t> spawn_watched(fs::path const& program, std::vector<std::string> const& arguments, int writer)
{
    std::vector<std::string> argv { program.native() };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto environment = child_environment(writer);
    auto argv_pointers = pointers(argv);
    auto environment_pointers = pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto itself clears close-on-exec in the child alone.
    if (int const error = posix_spawn_file_actions_adddup2(&actions, writer, writer)) {
        posix_spawn_file_actions_destroy(&actions);
        return fail_os(error);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, short(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    pid_t pid = 0;
    int const error = posix_spawn(&pid, argv_pointers[0], &actions, &attributes, argv_pointers.data(),
        environment_pointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return fail_os(error);
    return pid;
}

std::string ended_text(siginfo_t const& info)
{
    if (info.si_code == CLD_EXITED)
        return "The new version exited with status " + std::to_string(info.si_status)
            + " before it reported a healthy start.";
    char const* name = sigabbrev_np(info.si_status);
    auto const signal = name ? "SIG" + std::string(name) : "signal " + std::to_string(info.si_status);
    return "The new version was killed by " + signal + " before it reported a healthy start.";
}

// The status of `pid` once it has ended, left for the reaping: a zombie's
// number cannot go to another process, so its group can still be ended.
std::optional<siginfo_t> ended(pid_t pid)
{
    siginfo_t info {};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
        return std::nullopt;
    return info;
}

// This process's children, as its main thread has them: the only thread,
// so also where orphans come as to their subreaper. One file to read, so
// that the sweep opens as many files whatever else runs on the machine.
std::vector<pid_t> children_of_this_process()
{
    std::vector<pid_t> children;
    auto const self = std::to_string(::getpid());
    Fd file(::open(("/proc/" + self + "/task/" + self + "/children").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return children;
    // Room for every process the system can have (2^22), seven digits and a
    // space each.
    auto const read = read_all(file.get(), size_t(32) << 20);
    if (!read)
        return children;
    auto const& text = *read;
    // "PID PID ... " separated by spaces.
    char const* at = text.data();
    char const* const end = text.data() + text.size();
    while (at < end) {
        pid_t child = 0;
        auto const [next, error] = std::from_chars(at, end, child);
        if (error == std::errc() && child > 0)
            children.push_back(child);
        at = error == std::errc() ? next + 1 : at + 1;
    }
    return children;
}

// Ends the program's process group, reaps it, then ends and reaps every
// child of this process, generation by generation: what the program started
// outside its group came to this process when its parent ended.
void end_process_tree(pid_t program)
{
    ::kill(-program, SIGKILL);
    ::kill(program, SIGKILL);
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    for (int round = 0; round < process_tree_rounds; ++round) {
        auto const left = children_of_this_process();
        if (left.empty())
            return;
        for (pid_t child : left)
            ::kill(child, SIGKILL);
        for (pid_t child : left) {
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

// The kept folder, locked like a working directory in use, when it is there
// and holds the previous version.
std::optional<Fd> hold_kept_folder(fs::path const& kept)
{
    Fd folder(::open(kept.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(folder.get(), &st) != 0
        || st.st_nlink == 0 || ::fstatat(folder.get(), install::backup_name, &st, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return folder;
}

// Puts the previous version back in the bundle's place, taking the turn of
// the installations into the bundle's folder. The failed version ends in the
// kept folder (or, with administrator rights, is removed). Once back, gives
// whether that is on disk: until it is, the kept folder stays.
Result<Result<void>> put_back(platform::Platform& platform, SupervisedStart const& start)
{
    auto const turn = TRY(install::InstallLock::acquire(start.bundle.parent_path(), install::install_lock_wait));
    // The previous tree takes the owner of the folder in its place, as a new
    // one does at an installation.
    struct stat st;
    if (::lstat(start.bundle.c_str(), &st) != 0)
        return fail_os(errno);
    TRY(install::replace_bundle(platform,
        { .staging = start.kept / install::backup_name,
            .bundle = start.bundle,
            .backup = start.kept / failed_name,
            .owner = st.st_uid,
            .group = st.st_gid }));
    return install::flush_folder(turn.folder_fd(), start.bundle.parent_path());
}

std::vector<std::string> program_command(SupervisedStart const& start)
{
    std::vector<std::string> argv { start.program.native() };
    argv.insert(argv.end(), start.arguments.begin(), start.arguments.end());
    return argv;
}

}

StartVerdict watch_start(fs::path const& program, std::vector<std::string> const& arguments, milliseconds deadline)
{
    auto const began = Clock::now();
    auto const failed = [&](std::string why) { return StartVerdict { false, std::move(why), since(began) }; };
    // Whatever the program leaves behind when its parent ends comes here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return failed("The new version could not be started: " + os_error_text(errno));
    Fd reader(ends[0]);
    Fd writer(ends[1]);
    auto const spawned = spawn_watched(program, arguments, writer.get());
    if (!spawned)
        return failed("The new version could not be started: " + spawned.error().message);
    pid_t const pid = *spawned;
    writer = Fd();
    // Readable once the program has ended (the C library's wrapper is not
    // declared for C++ here).
    Fd process(int(::syscall(SYS_pidfd_open, pid, 0)));

    auto until = began + deadline;
    bool channel_closed = false;
    std::string line;
    std::string failure;
    while (failure.empty()) {
        auto const left = std::chrono::ceil<milliseconds>(until - Clock::now());
        auto timeout = std::clamp<milliseconds::rep>(left.count(), 0, INT_MAX);
        if (!process.valid())
            timeout = std::min<milliseconds::rep>(timeout, exit_poll_step.count());
        pollfd watched[2] = { { reader.valid() ? reader.get() : -1, POLLIN, 0 },
            { process.valid() ? process.get() : -1, POLLIN, 0 } };
        if (::poll(watched, 2, int(timeout)) < 0 && errno != EINTR) {
            failure = "The new version could not be watched: " + os_error_text(errno);
            break;
        }
        // What it wrote counts before its exit: the line may come just before.
        if (reader.valid() && watched[0].revents != 0) {
            char buffer[64];
            auto const got = ::read(reader.get(), buffer, sizeof buffer);
            if (got > 0) {
                line.append(buffer, size_t(got));
                auto const end = line.find('\n');
                if (end == std::string::npos && line.size() < healthy_line.size())
                    continue;
                if (std::string_view(line).substr(0, end + 1) == healthy_line)
                    return { true, {}, since(began) };
                failure = "The new version sent an unexpected health report.";
                break;
            }
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // Its exit, if that is why, tells more.
                reader = Fd();
                channel_closed = true;
                until = std::min(until, Clock::now() + closed_channel_grace);
            }
            continue;
        }
        if (auto info = ended(pid))
            failure = ended_text(*info);
        else if (Clock::now() >= until)
            failure = channel_closed
                ? "The new version closed its health channel without reporting a healthy start."
                : "The new version did not report a healthy start within " + seconds_text(deadline) + ".";
    }
    end_process_tree(pid);
    return failed(std::move(failure));
}

int supervise(SupervisedStart const& start, SupervisorServices& services, EventSink const& tell)
{
    auto const event = [&](char const* step, milliseconds took, bool succeeded, std::string outcome) {
        if (tell)
            tell({ step, start.from_version, start.to_version, took, succeeded, std::move(outcome) });
    };
    auto const held = hold_kept_folder(start.kept);
    if (!held) {
        auto started = services.launcher.spawn(program_command(start));
        event("health", {}, started.has_value(),
            started ? "The previous version is not at hand: " + start.to_version + " was started unwatched."
                    : "The new version could not be started: " + started.error().message);
        return started ? 0 : 1;
    }

    auto const verdict = watch_start(start.program, start.arguments, start.deadline);
    if (verdict.healthy) {
        auto const removal = Clock::now();
        auto const removed = install::remove_tree(start.kept);
        event("health", verdict.took, true,
            removed ? "Version " + start.to_version + " started; the previous version's folder was removed in "
                    + std::to_string(since(removal).count()) + " ms."
                    : "Version " + start.to_version + " started; " + removed.error().message);
        return 0;
    }
    event("health", verdict.took, false, verdict.failure);

    auto const began = Clock::now();
    std::string notes;
    auto const note = [&](std::string text) { notes += " " + text; };
    if (!services.state_folder)
        note("The failed version could not be recorded: no home folder is known.");
    else if (auto recorded = record_failed_release(*services.state_folder, { start.to_version, verdict.failure }); !recorded)
        note("The failed version could not be recorded: " + recorded.error().message);
    auto const restored = put_back(services.platform, start);
    if (!restored) {
        event("rollback", since(began), false, "The previous version could not be put back: " + restored.error().message + notes);
        return 1;
    }
    // The previous version is on disk in its place before the kept folder goes.
    if (!*restored)
        note(restored->error().message);
    else if (auto removed = install::remove_tree(start.kept); !removed)
        note(removed.error().message);
    auto const back = "Version " + start.from_version + " is back in place.";
    if (auto started = services.launcher.spawn(program_command(start)); !started)
        note("It could not be started: " + started.error().message);
    event("rollback", since(began), true, back + notes);
    return 0;
}

}
