#include "src/health_report.h"

#include "updater/supervise/health.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace corvalto {

namespace {

// The write end of a pipe (or FIFO) open under `fd`.
bool is_pipe_write_end(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    int const flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
}

}

HealthReport HealthReport::take_from_environment()
{
    using namespace updater::supervise;
    char const* text = std::getenv(health_fd_variable);
    if (!text)
        return {};
    auto const fd = parse_health_fd(text);
    ::unsetenv(health_fd_variable);
    if (!fd || !is_pipe_write_end(*fd) || ::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0)
        return {};
    return HealthReport(*fd);
}

HealthReport::HealthReport(HealthReport&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

HealthReport::~HealthReport()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void HealthReport::report_healthy()
{
    if (m_fd < 0)
        return;
    auto const line = updater::supervise::healthy_line;
    // One short write to a pipe is whole; a supervisor that is gone reads
    // nothing, and SIGPIPE is ignored.
    while (::write(m_fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    ::close(std::exchange(m_fd, -1));
}

}
