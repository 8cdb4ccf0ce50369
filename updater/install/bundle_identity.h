#pragma once

#include "corvalto/error.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// What makes a folder an application folder: an identity file, Info.plist,
// naming the application (its bundle id) and its executable. Only such a
// folder is ever replaced, and only by a package that names the same.
//
// Two layouts are read: the identity file and the executable at the folder's
// root ("Info.plist", "corvalto"), or the macOS bundle's
// ("Contents/Info.plist", "Contents/MacOS/corvalto").
namespace corvalto::updater::install {

// The identity file is read up to this size; a larger one is refused.
inline constexpr size_t max_identity_bytes = 64 * 1024;

struct BundleIdentity {
    std::string bundle_id; // CFBundleIdentifier
    std::filesystem::path executable; // relative to the folder
    bool operator==(BundleIdentity const&) const = default;
};

enum class BundleLayout {
    Flat, // Info.plist and the executable at the folder's root
    MacOS, // Contents/Info.plist, the executable in Contents/MacOS
};

// Reads an identity file's text: an XML property list whose root dictionary
// names CFBundleIdentifier (letters, digits, "-" and ".") and
// CFBundleExecutable (one file name). A failure reads "`folder_name` is not
// an application folder: " and why.
Result<BundleIdentity> parse_bundle_identity(std::string_view plist, BundleLayout, std::string_view folder_name);

// The identity of the folder open at `folder`: its identity file read
// relative to it, never through a symbolic link, only a regular file.
// `folder_name` names the folder in failures.
Result<BundleIdentity> read_bundle_identity(int folder, std::string_view folder_name);

// Checks that `executable` (relative, as read above) is a regular file with
// an execute bit inside the folder open at `folder`, reached without
// following a symbolic link.
Result<void> check_executable(int folder, std::filesystem::path const& executable, std::string_view folder_name);

}
