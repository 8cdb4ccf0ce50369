#pragma once

#include "updater/log/update_log.h"
#include "updater/platform/platform.h"
#include "updater/updater.h"

#include <corvalto/error.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvalto::updater {

// Where a downloaded release is installed, and with what.
struct InstallTarget {
    // The installed bundle the release replaces.
    std::filesystem::path bundle;
    // The running program: the installer's swap helper sits beside it.
    std::filesystem::path executable;
    // The bundle id the installed folder must name (the program's own).
    std::optional<std::string> expected_bundle_id {};
    // Where the replacement with administrator rights runs, when one is needed.
    MainThreadRunner& main_thread;
    // Gets a line for each step.
    log::UpdateLog& log;
    // Told of each working directory the installation could not remove; the
    // installation has succeeded all the same.
    std::function<void(std::string const&)> report_cleanup_failure {};
    // Told of the package's download as it arrives (the app watches nothing).
    ProgressObserver on_download_progress {};
    FinishObserver on_download_finish {};
    // A version refused after the check, before any download: one that did
    // not start after an earlier update (supervise/failed_release.h).
    std::optional<std::string> refused_version {};
    // When set, the replaced bundle is kept for a rollback
    // (install::KeepPrevious) and this is told the folder holding it.
    std::function<void(std::filesystem::path const&)> on_previous_kept {};
};

// The steps of an update as the commands run them, each logged as one line.

// Asks the endpoints for a newer release (Updater::check).
Result<std::optional<ReleaseDescription>> check_for_update(Updater const&, log::UpdateLog&);

// Fetches and verifies the release's package (download_and_verify): a line
// for the download and, once the whole body arrived, one for the verification.
Result<std::vector<uint8_t>> download_and_verify(ReleaseDescription const& release, ProgressObserver const& on_progress,
    FinishObserver const& on_finish, log::UpdateLog&);

// The whole update short of the restart: asks the endpoints for a newer
// release, downloads it and verifies its signature, and installs it over
// `target.bundle`. Gives the installed release, or nothing when no newer
// release is offered. Blocks its thread throughout, like every step of it.
Result<std::optional<ReleaseDescription>> install_update(Updater const& updater, InstallTarget const& target);

}
