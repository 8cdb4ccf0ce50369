#include <corvalto/settings.h>

namespace corvalto {

namespace {

Result<std::string> text_member(nlohmann::json const& object, char const* name)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return fail(std::string("settings: missing text member `") + name + "`");
    return it->get<std::string>();
}

}

Result<Settings> parse_settings(std::string_view document)
{
    auto json = nlohmann::json::parse(document, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return fail("settings: the settings document is not a JSON object");

    Settings settings;
    settings.product_name = TRY(text_member(json, "productName"));
    settings.version_text = TRY(text_member(json, "version"));
    settings.identifier = TRY(text_member(json, "identifier"));
    settings.package_name = TRY(text_member(json, "packageName"));
    settings.description = TRY(text_member(json, "description"));
    settings.site_host = TRY(text_member(json, "siteHost"));
    for (auto const& author : json.value("authors", nlohmann::json::array()))
        settings.authors.push_back(author.get<std::string>());

    auto const& bundle = json.value("bundle", nlohmann::json::object());
    for (auto const& icon : bundle.value("icons", nlohmann::json::array()))
        settings.bundle_icons.push_back(icon.get<std::string>());
    settings.minimum_system_version = bundle.value("minimumSystemVersion", "");

    auto const& plugins = json.value("plugins", nlohmann::json::object());
    settings.updater_section = plugins.value("updater", nlohmann::json());
    return settings;
}

}
