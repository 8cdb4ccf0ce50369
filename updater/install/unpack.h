#pragma once

#include "corvalto/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalto::updater::install {

// Where an archive entry lands under the staging directory: its path with the
// first component (the bundle folder) dropped, as components. Empty means the
// staging directory itself; nullopt means the entry would land outside the
// staging directory (absolute, or a ".." step) and is skipped.
std::optional<std::vector<std::string>> staging_components(std::string_view entry_path);

// How deep the package's folders may nest below its top-level folder, how
// many entries it may hold, and how many of them may be folders (each is
// remembered until the end, when its mode and time are applied).
inline constexpr size_t max_depth = 256;
inline constexpr size_t max_entries = 100'000;
inline constexpr size_t max_folders = 10'000;

// Unpacks a gzip-compressed tar package into the existing directory `staging`.
// Nothing is written outside it: every step is taken relative to a directory
// descriptor without following symbolic links, and an entry whose path would
// pass through a symbolic link is skipped. Any damaged header or data, a
// package from which nothing would be unpacked, and one past the bounds above
// are refused, and so is a package whose declared sizes, so far, would not
// leave the file system a margin of free space: before the entry that would
// cross it is written. Permissions are the archive's rwx bits less the
// process umask, never group- or world-writable, as tar gives them to an
// ordinary user; modification times are kept, owners and extended attributes
// are not applied.
//
// `on_entry`, when given, is told after each entry how many entries were read
// and how many of the package's bytes so far.
using UnpackObserver = std::function<void(uint64_t entries, uint64_t package_bytes_read)>;
Result<void> unpack_package(std::span<uint8_t const> package, std::filesystem::path const& staging,
    UnpackObserver const& on_entry = {});

}
