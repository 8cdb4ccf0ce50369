#pragma once

// What the check, download and update verbs share: an updater made exactly as the
// app makes it (the compiled-in settings, the Application version, the
// bundle around the running executable), with only the values given on the
// command line put in their place.

#include "options.h"
#include "text_argument.h"
#include "verbs.h"

#include "updater/config/config.h"
#include "updater/log/update_log.h"
#include "updater/platform/system_platform.h"
#include "updater/update.h"
#include "updater/updater.h"
#include "updater/version/semver.h"

#include <corvalto/settings.h>
#include <cstdio>
#include <optional>
#include <string>

namespace corvalto::tool {

inline Result<updater::Updater> updater_from_options(ParsedOptions const& options)
{
    auto settings = TRY(compiled_settings());
    nlohmann::json section = settings.updater_section;
    // Only an object (or nothing yet) takes the values given; a section of
    // another kind is refused below, as the app refuses it.
    bool const takes_values = section.is_object() || section.is_null();
    if (auto endpoints = options.values("--endpoint"); !endpoints.empty() && takes_values) {
        section["endpoints"] = nlohmann::json::array();
        for (auto endpoint : endpoints)
            section["endpoints"].push_back(std::string(endpoint));
    }
    if (auto pubkey = options.value("--pubkey")) {
        auto text = TRY(load_text_argument(*pubkey));
        if (takes_values)
            section["pubkey"] = std::move(text);
    }
    // The same validation the app applies to its settings at start.
    auto config = TRY(updater::parse_updater_config(section));

    auto current = TRY(updater::Version::parse(options.value("--current").value_or(settings.version_text)));
    auto executable = TRY(updater::platform::current_executable());
    auto updater = TRY(updater::Updater::create(std::move(config), std::move(current), std::move(executable)));
    if (auto ca_file = options.value("--ca-file"))
        updater.set_extra_ca_file(std::string(*ca_file));
    return updater;
}

// The update log of the user running the tool, which the app writes too.
inline updater::log::UpdateLog& user_log()
{
    static updater::log::UpdateLog log(updater::log::user_log_path());
    return log;
}

// An updater for a check, made from the options. Without one the check
// cannot run: that is logged as the check's failure.
inline Result<updater::Updater> updater_for_check(ParsedOptions const& options)
{
    auto updater = updater_from_options(options);
    if (!updater) {
        auto settings = compiled_settings();
        std::string running(options.value("--current").value_or(settings ? settings->version_text : ""));
        user_log().record({ .step = updater::log::Step::Check, .from = running, .failure = updater.error().message });
    }
    return updater;
}

// The check as the app runs it, logged.
inline Result<std::optional<updater::ReleaseDescription>> check_release(ParsedOptions const& options)
{
    auto updater = TRY(updater_for_check(options));
    return updater::check_for_update(updater, user_log());
}

// The answer a page would get: null, or the release's version as a JSON string.
inline int print_answer(std::optional<updater::ReleaseDescription> const& release)
{
    nlohmann::json answer = release ? nlohmann::json(release->version.to_string()) : nlohmann::json(nullptr);
    std::printf("%s\n", answer.dump().c_str());
    return exit_ok;
}

}
