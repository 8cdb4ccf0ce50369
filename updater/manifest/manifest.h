#pragma once

#include "updater/manifest/date.h"
#include "updater/version/semver.h"

#include <array>
#include <corvalto/error.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvalto::updater {

struct PlatformEntry {
    std::string url;
    std::string signature;

    bool operator==(PlatformEntry const&) const = default;
};

// The release manifest the update server answers with. Either "platforms"
// is present (static manifest) or top-level url + signature are (single
// release).
struct ReleaseManifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

Result<ReleaseManifest> parse_release_manifest(nlohmann::json const& value);

// Keys searched in "platforms", in this order: os-arch-bundle, then os-arch.
inline constexpr std::array<std::string_view, 2> target_keys = { "darwin-x86_64-app", "darwin-x86_64" };

// The download address and signature for this build: the first target key
// present in "platforms", or the top-level url + signature when the
// manifest has no "platforms".
Result<PlatformEntry> select_platform(ReleaseManifest const& manifest);

}
