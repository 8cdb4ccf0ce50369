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

// posix_spawn or posix_spawnp; 0 or the errno value.
int start(pid_t& pid, std::vector<std::string> const& argv, PathSearch search,
    posix_spawn_file_actions_t const* actions)
{
    if (argv.empty())
        return EINVAL;
    auto pointers = argv_pointers(argv);
    if (search == PathSearch::Yes)
        return posix_spawnp(&pid, pointers[0], actions, nullptr, pointers.data(), environ);
    return posix_spawn(&pid, pointers[0], actions, nullptr, pointers.data(), environ);
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}

CommandOutcome run_command(std::vector<std::string> const& argv, PathSearch search, CaptureOutput capture)
{
    CommandOutcome outcome;
    pid_t pid = 0;
    if (capture == CaptureOutput::No) {
        if (start(pid, argv, search, nullptr) != 0)
            return outcome;
        outcome.exit_status = wait_for(pid);
        return outcome;
    }

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so only fds 1 and 2 reach the child.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    int const started = start(pid, argv, search, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (started != 0) {
        close(pipe_fds[0]);
        return outcome;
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
    outcome.exit_status = wait_for(pid);
    return outcome;
}

int spawn_command(std::vector<std::string> const& argv, PathSearch search)
{
    pid_t pid = 0;
    return start(pid, argv, search, nullptr);
}

}
