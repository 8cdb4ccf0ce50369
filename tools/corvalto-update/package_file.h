#pragma once

#include <algorithm>
#include <cerrno>
#include <corvalto/error.h>
#include <cstdint>
#include <fcntl.h>
#include <span>
#include <string>
#include <unistd.h>

namespace corvalto::tool {

// A package file open for reading, with the size it had when opened: what
// a verb reads of it. Failures name the file: "PATH: what went wrong".
class PackageFile {
public:
    static Result<PackageFile> open(std::string const& path);

    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    PackageFile(PackageFile const&) = delete;
    ~PackageFile();

    int fd() const { return m_fd; }
    size_t size() const { return m_size; }
    std::unexpected<Error> failure(int code) const;

    // Reads the file from its start in pieces of at most `buffer.size()`
    // bytes, up to the size it had when opened, and hands each piece to
    // `consume`. Only the buffer is ever held, whatever the file's size.
    template<typename Consume>
    Result<void> read_pieces(std::span<uint8_t> buffer, Consume&& consume) const
    {
        // One sequential pass: let the kernel read ahead.
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        size_t left = m_size;
        while (left > 0) {
            ssize_t count = ::read(m_fd, buffer.data(), std::min(left, buffer.size()));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return failure(errno);
            if (count == 0) // the file shrank since it was opened
                break;
            consume(std::span<uint8_t const>(buffer.data(), size_t(count)));
            left -= size_t(count);
        }
        return {};
    }

private:
    PackageFile(std::string path, int fd)
        : m_path(std::move(path))
        , m_fd(fd)
    {
    }

    std::string m_path;
    int m_fd = -1;
    size_t m_size = 0;
};

}
