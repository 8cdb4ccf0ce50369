#pragma once

#include "updater/verify/minisign.h"
#include "updater/version/semver.h"

#include <corvalto/error.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvalto::updater {

// The updater's settings section.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    AllowDowngrades allow_downgrades = AllowDowngrades::No;
    RequireSignedVersion require_signed_version = RequireSignedVersion::No;
};

// Reads "endpoints" (array of https URL texts), "pubkey" (text), "windows"
// (object; no effect here) and the optional "allowDowngrades" /
// "requireSignedVersion" booleans. An empty endpoint list is accepted; the
// updater refuses it when it is created.
Result<UpdaterConfig> parse_updater_config(nlohmann::json const& section);

// The application bundle the running executable belongs to: two levels above
// the executable's directory when that directory's path contains
// "Contents/MacOS", else the executable's directory itself.
Result<std::filesystem::path> installed_bundle_path(std::filesystem::path const& executable);

}
