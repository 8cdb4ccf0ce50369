/*
 * Reads through one capped loop, which read_file wraps in its own open and close.
 */
#include <corvalto/file.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace corvalto {

Result<std::string> read_all(int fd, size_t max_bytes)
{
    std::string text;
    char buffer[65536];
    while (text.size() < max_bytes) {
        // With max_bytes 70000, a full first read of 65536 leaves 4464 to ask for.
        auto const got = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - text.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail_os(errno);
        if (got == 0)
            break;
        text.append(buffer, size_t(got));
    }
    return text;
}

Result<std::string> read_file(std::string const& path, size_t max_bytes)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_os(errno);
    // Kept unexamined, so the descriptor is closed after a failed read too.
    auto text = read_all(fd, max_bytes);
    ::close(fd);
    return text;
}

}
