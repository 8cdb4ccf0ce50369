#pragma once

// What the check and download verbs share: an updater made exactly as the
// app makes it (the compiled-in settings, the Application version, the
// bundle around the running executable), with only the values given on the
// command line put in their place.

#include "options.h"

#include "updater/config/config.h"
#include "updater/updater.h"
#include "updater/version/semver.h"

#include <corvalto/settings.h>
#include <string>

namespace corvalto::tool {

inline Result<updater::Updater> updater_from_options(ParsedOptions const& options)
{
    auto settings = TRY(compiled_settings());
    nlohmann::json section = settings.updater_section;
    if (auto endpoints = options.values("--endpoint"); !endpoints.empty()) {
        section["endpoints"] = nlohmann::json::array();
        for (auto endpoint : endpoints)
            section["endpoints"].push_back(std::string(endpoint));
    }
    if (auto pubkey = options.value("--pubkey"))
        section["pubkey"] = TRY(load_text_argument(*pubkey));
    // The same validation the app applies to its settings at start.
    auto config = TRY(updater::parse_updater_config(section));

    auto current = TRY(updater::Version::parse(options.value("--current").value_or(settings.version_text)));
    auto executable = TRY(updater::current_executable());
    auto updater = TRY(updater::Updater::create(std::move(config), std::move(current), std::move(executable)));
    if (auto ca_file = options.value("--ca-file"))
        updater.set_extra_ca_file(std::string(*ca_file));
    return updater;
}

}
