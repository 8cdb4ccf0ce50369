#include "updater/platform/process.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvalto::updater::platform {

namespace {

std::vector<char*> argv_pointers(std::vector<std::string> const& argv)
{
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (auto const& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawn or posix_spawnp; the started process's id.
Result<pid_t> start(std::vector<std::string> const& argv, PathSearch search, posix_spawn_file_actions_t const* actions)
{
    if (argv.empty())
        return fail_os(EINVAL);
    auto pointers = argv_pointers(argv);
    pid_t pid = 0;
    int const error = search == PathSearch::Yes
        ? posix_spawnp(&pid, pointers[0], actions, nullptr, pointers.data(), environ)
        : posix_spawn(&pid, pointers[0], actions, nullptr, pointers.data(), environ);
    if (error != 0)
        return fail_os(error);
    return pid;
}

// The exit status, -1 when the process did not exit normally.
Result<int> wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return fail_os(errno);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}

Result<CommandOutcome> run_command(std::vector<std::string> const& argv, PathSearch search, CaptureOutput capture)
{
    CommandOutcome outcome;
    if (capture == CaptureOutput::No) {
        auto const pid = TRY(start(argv, search, nullptr));
        outcome.exit_status = TRY(wait_for(pid));
        return outcome;
    }

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail_os(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so only fds 1 and 2 reach the child.
    int error = posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    if (error == 0)
        error = posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    auto const started = error == 0 ? start(argv, search, &actions) : fail_os(error);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (!started) {
        close(pipe_fds[0]);
        return std::unexpected(started.error());
    }
    char buffer[4096];
    for (;;) {
        ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        outcome.output.append(buffer, size_t(got));
    }
    close(pipe_fds[0]);
    outcome.exit_status = TRY(wait_for(*started));
    return outcome;
}

Result<void> spawn_command(std::vector<std::string> const& argv, PathSearch search)
{
    TRY(start(argv, search, nullptr));
    return {};
}

}
