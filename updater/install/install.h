#pragma once

#include "corvalto/error.h"
#include "updater/platform/platform.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace corvalto::updater::install {

// Puts the bundle held by `package` (gzip-compressed tar, one top-level
// folder) in the place of the installed bundle at `bundle`: an atomic swap
// where the file system allows it, plain moves otherwise, and the elevated
// replacement when the user may not change the folder holding the bundle.
//
// Blocks the calling thread. The elevated step runs through the platform's
// main-thread runner and is waited for here, so this must not be called on a
// main thread whose runner queues tasks (it would wait for itself).
Result<void> install(std::span<uint8_t const> package, std::filesystem::path const& bundle, platform::Platform&);

// The name the old bundle is rescued under: "Corvalto (previous version).app".
std::filesystem::path rescue_name(std::filesystem::path const& bundle);

// Working directory names: a fixed prefix per role and 6 random characters.
inline constexpr char const* backup_prefix = ".corvalto-backup-";
inline constexpr char const* staging_prefix = ".corvalto-staging-";

}
