/*
 * Opens a package, records its size and closes the descriptor with its owner.
 */
#include "package_file.h"

#include <sys/stat.h>
#include <utility>

namespace corvalto::tool {

Result<PackageFile> PackageFile::open(std::string const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(path + ": " + os_error_text(errno));
    // Owning the descriptor before fstat means the failure return below closes it too.
    PackageFile file(path, fd);
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return file.failure(errno);
    file.m_size = size_t(info.st_size);
    return file;
}

// Leaving -1 behind stops the source's destructor from closing the descriptor.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_size(other.m_size)
{
}

PackageFile::~PackageFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::unexpected<Error> PackageFile::failure(int code) const
{
    return fail(m_path + ": " + os_error_text(code));
}

}
