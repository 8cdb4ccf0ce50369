#include "updater/download/package_buffer.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <sys/mman.h>
#include <unistd.h>

namespace corvalto::updater {

namespace {

constexpr size_t minimum_capacity = 64 * 1024;
constexpr size_t copy_slice = 4 * 1024 * 1024;
// Reserved capacity costs address space only, while every growth touches
// fresh pages for the copy, and faulting pages in is what a large download
// pays most for besides TLS. Growing eightfold keeps the bytes copied to a
// seventh of the package.
constexpr size_t growth_factor = 8;

// Drops the pages lying wholly inside [begin, end). The mapping stays valid
// (a later access would read zeros), so the allocator may still free it as
// usual; only the contents, which were already copied, are gone.
void release_pages(uint8_t const* begin, uint8_t const* end)
{
    static size_t const page = size_t(::sysconf(_SC_PAGESIZE));
    auto first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    auto last = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}

void PackageBuffer::append(std::span<uint8_t const> piece)
{
    if (piece.size() > m_bytes.capacity() - m_bytes.size())
        grow(m_bytes.size() + piece.size());
    m_bytes.insert(m_bytes.end(), piece.begin(), piece.end());
}

void PackageBuffer::grow(size_t needed)
{
    size_t generous = m_bytes.capacity() > SIZE_MAX / growth_factor ? needed : m_bytes.capacity() * growth_factor;
    std::vector<uint8_t> next;
    try {
        next.reserve(std::max({ needed, generous, minimum_capacity }));
    } catch (std::exception const&) { // bad_alloc, or length_error beyond max_size()
        // A system that refuses to lend that much address space may still
        // hold the package itself.
        next.reserve(std::max(needed, needed + needed / 4));
    }
    uint8_t const* source = m_bytes.data();
    size_t copied = 0;
    while (copied < m_bytes.size()) {
        size_t count = std::min(copy_slice, m_bytes.size() - copied);
        next.insert(next.end(), source + copied, source + copied + count);
        copied += count;
        release_pages(source, source + copied);
    }
    m_bytes = std::move(next);
}

}
