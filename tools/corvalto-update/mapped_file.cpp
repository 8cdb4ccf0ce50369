/*
 * Maps a package file read-only and unmaps it when its single owner is destroyed.
 */
#include "mapped_file.h"

#include <cerrno>
#include <sys/mman.h>
#include <utility>

namespace corvalto::tool {

Result<MappedFile> MappedFile::open(std::string const& path)
{
    // The descriptor may close once the mapping exists; the mapping does not depend on it.
    return map(TRY(PackageFile::open(path)));
}

Result<MappedFile> MappedFile::map(PackageFile const& file)
{
    MappedFile mapped;
    mapped.m_size = file.size();
    // mmap rejects a zero length, so an empty file keeps the null pointer and gives an empty span.
    if (mapped.m_size > 0) {
        void* data = ::mmap(nullptr, mapped.m_size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
        if (data == MAP_FAILED)
            return file.failure(errno);
        // One sequential pass follows: let the kernel read ahead.
        ::madvise(data, mapped.m_size, MADV_SEQUENTIAL);
        mapped.m_data = static_cast<uint8_t const*>(data);
    }
    return mapped;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
{
}

MappedFile::~MappedFile()
{
    if (m_data)
        ::munmap(const_cast<uint8_t*>(m_data), m_size);
}

}
