#pragma once

#include <corvalto/error.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvalto {

// Every setting of the program, fixed at build time. Read once at start-up
// from the embedded settings document; read-only afterwards.
struct Settings {
    std::string product_name;
    std::string version_text;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::vector<std::string> authors;
    std::string site_host;
    // Installed by the system's package manager, which also brings its
    // updates: the program never replaces its own files.
    bool package_managed = false;
    // The updater reads its own section; it is kept here as the JSON value.
    nlohmann::json updater_section;
};

Result<Settings> parse_settings(std::string_view document);

// What a package-managed build answers when asked to install an update.
inline constexpr std::string_view package_managed_install_text
    = "Updates for this installation come from the system's package manager";

// The document compiled into this build.
Result<Settings> compiled_settings();

}
