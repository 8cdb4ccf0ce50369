#pragma once

#include "package_file.h"

#include <corvalto/error.h>
#include <cstdint>
#include <span>
#include <string>

namespace corvalto::tool {

// A read-only view of a whole file, mapped rather than copied, so a package
// of hundreds of MiB costs no heap.
class MappedFile {
public:
    static Result<MappedFile> open(std::string const& path);

    // Maps the file as large as it was when opened.
    static Result<MappedFile> map(PackageFile const& file);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(MappedFile const&) = delete;
    ~MappedFile();

    std::span<uint8_t const> bytes() const { return { m_data, m_size }; }

private:
    MappedFile() = default;
    uint8_t const* m_data = nullptr;
    size_t m_size = 0;
};

}
