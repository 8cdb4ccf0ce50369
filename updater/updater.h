#pragma once

#include "updater/config/config.h"
#include "updater/manifest/date.h"
#include "updater/verify/minisign.h"
#include "updater/version/semver.h"

#include <corvalto/error.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvalto::updater {

// How the release's package is fetched and checked.
struct DownloadOptions {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string pubkey;
    RequireSignedVersion require_signed_version = RequireSignedVersion::No;
    std::filesystem::path installed_bundle_path;
    // A PEM file trusted besides the system store (release tooling only).
    std::optional<std::string> extra_ca_file;
    // The largest package accepted; none: the maximum the program was built
    // with (tests set a smaller one).
    std::optional<uint64_t> max_package_bytes;
};

// A newer release offered by the update server.
struct ReleaseDescription {
    std::string current_version;
    Version version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    std::string download_url;
    std::string signature;
    nlohmann::json raw_manifest;
    DownloadOptions options;
};

inline constexpr char const* no_endpoints_message = "Updater does not have any endpoints set.";
inline constexpr char const* no_valid_release_message = "Could not fetch a valid release JSON from the remote";
inline constexpr char const* invalid_json_message = "error decoding response body";

// Synchronous: every call blocks its thread on the network, so it belongs on
// a worker thread, never the GUI main thread. Separate updaters may check at
// the same time on different threads; they share nothing.
class Updater {
public:
    static Result<Updater> create(UpdaterConfig config, Version current, std::filesystem::path executable);

    // Trusts this PEM file besides the system store, for every request of
    // this updater and of the downloads of the releases it finds.
    void set_extra_ca_file(std::string path) { m_extra_ca_file = std::move(path); }

    // Asks the endpoints in order. No newer release is an ordinary result
    // (nullopt); a failure carries the message of what went wrong.
    Result<std::optional<ReleaseDescription>> check() const;

    std::filesystem::path const& installed_bundle_path() const { return m_installed_bundle_path; }
    Version const& current_version() const { return m_current; }

private:
    Updater(UpdaterConfig config, Version current, std::filesystem::path installed_bundle_path)
        : m_config(std::move(config))
        , m_current(std::move(current))
        , m_installed_bundle_path(std::move(installed_bundle_path))
    {
    }

    UpdaterConfig m_config;
    Version m_current;
    std::filesystem::path m_installed_bundle_path;
    std::vector<std::pair<std::string, std::string>> m_headers; // none configured
    std::optional<std::string> m_extra_ca_file;
};

// Called after each received piece of the body: its size and the total the
// server announced (absent when it announced none).
using ProgressObserver = std::function<void(size_t piece, std::optional<uint64_t> total)>;
// Called once, when the whole body has arrived.
using FinishObserver = std::function<void()>;

// Fetches the release's package into memory and verifies its signature
// against the release's announced version. The bytes are returned only when
// they verified.
Result<std::vector<uint8_t>> download_and_verify(ReleaseDescription const& release,
    ProgressObserver const& on_progress, FinishObserver const& on_finish);

}
