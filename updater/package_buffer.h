#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvalto::updater {

// The growing in-memory buffer a package is received into.
//
// A plain std::vector doubles by copying, so for a moment the old and the new
// storage are both resident: up to twice the package in memory. Here each
// growth copies the old bytes over in slices and hands every fully copied
// page of the old storage back to the kernel straight away, so the peak stays
// near the package size plus one slice. Storage is reserved but never
// touched ahead of the data, so reserved-but-unused capacity costs no memory
// (only address space), which lets growth be generous and copies rare.
class PackageBuffer {
public:
    void append(std::span<uint8_t const> piece);

    std::vector<uint8_t> take() && { return std::move(m_bytes); }

private:
    void grow(size_t needed);

    std::vector<uint8_t> m_bytes;
};

}
