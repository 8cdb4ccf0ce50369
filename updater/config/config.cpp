#include "updater/config/config.h"

#include "updater/http/url.h"

#include <optional>

namespace corvalto::updater {

namespace {

using Json = nlohmann::json;

Result<bool> read_optional_bool(Json const& section, char const* name, bool fallback)
{
    auto it = section.find(name);
    if (it == section.end())
        return fallback;
    if (!it->is_boolean())
        return fail(std::string("The updater setting `") + name + "` must be true or false.");
    return it->get<bool>();
}

// Only https endpoints are accepted: the manifest names the package and its
// signature, so it must come from the server the program trusts.
Result<std::string> read_endpoint(Json const& value)
{
    if (!value.is_string())
        return fail("Each updater endpoint must be a URL text.");
    auto const& text = value.get_ref<std::string const&>();
    auto url = http::ParsedUrl::parse(text, http::UrlReading::EncodeUnsafeBytes);
    if (!url && url.error().no_parser)
        return fail("The updater endpoint " + text + " could not be read: out of memory.");
    if (!url)
        return fail("The updater endpoint " + text + " is not a valid URL: " + url.error().reason);
    if (url->scheme() != "https")
        return fail("The configured updater endpoint must use a secure protocol like `https`.");
    return text;
}

// The parent directory as a path library that knows "the root has no
// parent" sees it; a trailing separator does not count as a component.
std::optional<std::filesystem::path> parent_of(std::filesystem::path path)
{
    if (path.empty() || path == path.root_path())
        return std::nullopt;
    if (path.filename().empty())
        path = path.parent_path();
    if (path == path.root_path())
        return std::nullopt;
    return path.parent_path();
}

}

Result<UpdaterConfig> parse_updater_config(Json const& section)
{
    if (!section.is_object())
        return fail("The updater settings must be a JSON object.");
    UpdaterConfig config;

    if (auto it = section.find("endpoints"); it != section.end()) {
        if (!it->is_array())
            return fail("The updater setting `endpoints` must be a list of URL texts.");
        for (auto const& endpoint : *it)
            config.endpoints.push_back(TRY(read_endpoint(endpoint)));
    }

    auto pubkey = section.find("pubkey");
    if (pubkey == section.end())
        return fail("The updater setting `pubkey` is missing.");
    if (!pubkey->is_string())
        return fail("The updater setting `pubkey` must be a text.");
    config.pubkey = pubkey->get<std::string>();

    // Windows-only settings: read for their shape, no effect here.
    if (auto it = section.find("windows"); it != section.end() && !it->is_object())
        return fail("The updater setting `windows` must be a JSON object.");

    bool allow_downgrades = TRY(read_optional_bool(section, "allowDowngrades", false));
    config.allow_downgrades = allow_downgrades ? AllowDowngrades::Yes : AllowDowngrades::No;
    bool require_signed_version = TRY(read_optional_bool(section, "requireSignedVersion", false));
    config.require_signed_version = require_signed_version ? RequireSignedVersion::Yes : RequireSignedVersion::No;
    return config;
}

Result<std::filesystem::path> installed_bundle_path(std::filesystem::path const& executable)
{
    auto directory = parent_of(executable);
    if (!directory)
        return fail("Failed to determine updater package extract path.");
    // Inside an application bundle the executable sits in
    // <name>.app/Contents/MacOS; the bundle is the folder two levels up.
    if (directory->native().find("Contents/MacOS") == std::string::npos)
        return *directory;
    auto contents = parent_of(*directory);
    if (!contents)
        return fail("Failed to determine updater package extract path.");
    auto bundle = parent_of(*contents);
    if (!bundle)
        return fail("Failed to determine updater package extract path.");
    return *bundle;
}

}
