#pragma once

#include "shell/assets.h"
#include "updater/version/semver.h"

#include <corvalto/error.h>
#include <corvalto/settings.h>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace corvalto {

struct PackageIdentity {
    std::string product_name;
    updater::Version version; // the Application version
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

// Built once at start, read-only afterwards.
struct AppContext {
    Settings settings;
    std::span<shell::EmbeddedAsset const> assets;
    PackageIdentity package;
    std::span<uint8_t const> window_icon; // window_icon_size squared RGBA pixels
    // Scripts injected into every page of the main window, at document start.
    std::vector<std::string> page_scripts;
    // The program reads none of its arguments; a relaunch after an update
    // passes them on unchanged.
    std::vector<std::string> command_line;
    // The running executable as found at start (empty when it cannot be
    // found): the updater is loaded from beside it.
    std::filesystem::path executable;
};

// Reads the compiled-in settings and parses the version text.
Result<AppContext> build_app_context();

// "Mozilla/5.0 (...) Safari/605.1.15 CorvaltoDesktop/" + version text.
std::string user_agent(std::string_view version_text);

}
