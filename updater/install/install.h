#pragma once

#include "corvalto/error.h"
#include "updater/install/unpack.h"
#include "updater/install/working_area.h"
#include "updater/platform/platform.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvalto::updater::install {

// What a successful installation could not tidy away: working directories of
// this or earlier installations it failed to remove, one text each. They do
// not undo the installation, and the next one tries again.
struct Installed {
    std::vector<std::string> cleanup_failures;
    // With KeepPrevious::Yes: the backup working directory holding the
    // previous bundle as `current_app` (and its `origin` link), left in place.
    std::optional<std::filesystem::path> kept_previous {};
};

// Whether the replaced bundle is kept in the backup working directory after a
// successful installation (for a rollback) instead of removed with it. Like
// any working directory, a kept one is cleared by the next installation.
enum class KeepPrevious { No,
    Yes };

struct InstallOptions {
    // The bundle id the installed folder must name (the running program's
    // own); without one, whatever it names, the package must name the same.
    std::optional<std::string> expected_bundle_id {};
    // Watches the unpacking (see unpack_package).
    UnpackObserver on_entry {};
    // How long to wait for another installation into the same folder.
    std::chrono::milliseconds lock_wait = install_lock_wait;
    KeepPrevious keep_previous = KeepPrevious::No;
};

// Puts the bundle held by `package` (gzip-compressed tar, one top-level
// folder) in the place of the installed bundle at `bundle`: an atomic swap
// where the file system allows it, plain moves otherwise, and the elevated
// replacement when the user may not change the folder holding the bundle.
//
// Only an application folder is replaced (bundle_identity.h), and only by a
// package that names the same application and holds its executable at the
// same place: anything else is refused before a file is written, or, for the
// package, before the installed folder is touched.
//
// The working directories sit beside the bundle. The new tree is flushed to
// disk before the swap, and the swap before the old tree is removed: a power
// cut leaves the old bundle or the new one, whole. Working directories that
// earlier installations left there (a crash, a power cut) are cleared first;
// an old bundle one moved aside is put back.
//
// Blocks the calling thread. The elevated step runs through the platform's
// main-thread runner and is waited for here, so this must not be called on a
// main thread whose runner queues tasks (it would wait for itself).
// Installations into one folder take turns (InstallLock).
Result<Installed> install(std::span<uint8_t const> package, std::filesystem::path const& bundle, platform::Platform&,
    InstallOptions const& options = {});

// Puts `move.staging` in the place of `move.bundle`: an atomic swap, else the
// bundle moved aside to `move.backup` and the staging tree moved in (the
// bundle put back when that fails), else, when permission is denied, the
// same with administrator rights. After a swap the replaced tree is at the
// staging path; after moves, at the backup path.
Result<void> replace_bundle(platform::Platform&, platform::ElevatedMove const& move);

// The name the old bundle is rescued under: "Corvalto (previous version).app".
std::filesystem::path rescue_name(std::filesystem::path const& bundle);

}
