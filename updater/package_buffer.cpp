#include "updater/package_buffer.h"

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
constexpr size_t huge_page = 2 * 1024 * 1024;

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

// Faulting a package in 4 KiB at a time costs more than copying its bytes
// (measured: filling 256 MiB takes about 3.5 times as long as with 2 MiB
// pages). The kernel maps transparent huge pages only where asked to (the
// usual "madvise" setting), so ask for them in the 2 MiB-aligned interior of
// a large buffer. Resident memory still grows only as the data arrives, a
// huge page at a time. Advice only: a kernel without it keeps small pages.
void prefer_huge_pages(uint8_t const* begin, size_t length)
{
    if (length < 2 * huge_page)
        return;
    auto first = (reinterpret_cast<uintptr_t>(begin) + huge_page - 1) & ~(huge_page - 1);
    auto last = (reinterpret_cast<uintptr_t>(begin) + length) & ~(huge_page - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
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
    // The server's announced size is not trusted to reserve storage: the
    // buffer grows only as bytes arrive.
    size_t generous = m_bytes.capacity() > SIZE_MAX / growth_factor ? needed : m_bytes.capacity() * growth_factor;
    std::vector<uint8_t> next;
    try {
        next.reserve(std::max({ needed, generous, minimum_capacity }));
    } catch (std::exception const&) { // bad_alloc, or length_error beyond max_size()
        // A system that refuses to lend that much address space may still
        // hold the package itself.
        next.reserve(std::max(needed, needed + needed / 4));
    }
    prefer_huge_pages(next.data(), next.capacity());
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
