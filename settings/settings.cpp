#include <corvalto/settings.h>

namespace corvalto {

namespace {

using Json = nlohmann::json;

Result<std::string> text_member(Json const& object, char const* name)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return fail(std::string("settings: missing text member `") + name + "`");
    return it->get_ref<std::string const&>();
}

// An optional list of texts; absent reads as empty.
Result<std::vector<std::string>> text_list_member(Json const& object, char const* name)
{
    std::vector<std::string> texts;
    auto it = object.find(name);
    if (it == object.end())
        return texts;
    auto not_a_list = [&] { return fail(std::string("settings: the member `") + name + "` is not a list of texts"); };
    if (!it->is_array())
        return not_a_list();
    for (auto const& item : *it) {
        if (!item.is_string())
            return not_a_list();
        texts.push_back(item.get_ref<std::string const&>());
    }
    return texts;
}

// An optional true or false; absent reads as false.
Result<bool> flag_member(Json const& object, char const* name)
{
    auto it = object.find(name);
    if (it == object.end())
        return false;
    if (!it->is_boolean())
        return fail(std::string("settings: the member `") + name + "` is not true or false");
    return it->get<bool>();
}

// An optional member of an optional object; absent (either of them) reads as null.
Result<Json> nested_member(Json const& object, char const* outer, char const* inner)
{
    auto it = object.find(outer);
    if (it == object.end())
        return Json();
    if (!it->is_object())
        return fail(std::string("settings: the member `") + outer + "` is not a JSON object");
    auto nested = it->find(inner);
    return nested == it->end() ? Json() : *nested;
}

}

Result<Settings> parse_settings(std::string_view document)
{
    auto json = Json::parse(document, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return fail("settings: the settings document is not a JSON object");

    Settings settings;
    settings.product_name = TRY(text_member(json, "productName"));
    settings.version_text = TRY(text_member(json, "version"));
    settings.identifier = TRY(text_member(json, "identifier"));
    settings.package_name = TRY(text_member(json, "packageName"));
    settings.description = TRY(text_member(json, "description"));
    settings.site_host = TRY(text_member(json, "siteHost"));
    settings.authors = TRY(text_list_member(json, "authors"));
    settings.package_managed = TRY(flag_member(json, "packageManaged"));
    settings.updater_section = TRY(nested_member(json, "plugins", "updater"));
    return settings;
}

}
