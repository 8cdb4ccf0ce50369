#include "updater/manifest/manifest.h"

#include "updater/http/url.h"

#include <cctype>

namespace corvalto::updater {

namespace {

using Json = nlohmann::json;

// How a JSON value is named in a type-mismatch message:
// "invalid type: integer `5`, expected a string".
std::string describe(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return (value.is_number_float() ? "floating point `" : "integer `") + value.dump() + "`";
    case Json::value_t::string:
        // A value built in code may hold bytes that are not UTF-8; those are
        // shown replaced rather than letting the writer throw.
        return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "a value of an unknown type";
    }
}

std::unexpected<Error> invalid_type(Json const& value, std::string_view expected)
{
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

std::unexpected<Error> missing_field(std::string_view name)
{
    return fail("missing field `" + std::string(name) + "`");
}

Result<std::string> read_string(Json const& value)
{
    if (!value.is_string())
        return invalid_type(value, "a string");
    return value.get_ref<std::string const&>();
}

// Whether `text` starts with a URL scheme ("https:"), i.e. is not a
// relative reference (WHATWG URL Standard, scheme state).
bool has_scheme(std::string_view text)
{
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (char c : text) {
        if (c == ':')
            return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

// A download address must be an absolute URL that the HTTP client can parse.
Result<std::string> read_url(Json const& value)
{
    if (!value.is_string())
        return invalid_type(value, "a string");
    auto const& text = value.get_ref<std::string const&>();
    if (!has_scheme(text))
        return fail("invalid value for `url`: relative URL without a base");
    // Spaces and other bytes a URL parser would percent-encode are accepted
    // as such; any scheme is accepted here, the download decides what it can
    // fetch.
    auto url = http::ParsedUrl::parse(text, http::UrlReading::EncodeUnsafeBytes);
    if (!url && url.error().no_parser)
        return fail("invalid value for `url`: out of memory");
    if (!url)
        return fail("invalid value for `url`: " + url.error().reason);
    return text;
}

// A member that may be absent or null; both count as absent.
Json const* optional_member(Json const& object, char const* name)
{
    auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

Result<PlatformEntry> read_platform_entry(Json const& value)
{
    if (!value.is_object())
        return invalid_type(value, "a platform entry object");
    PlatformEntry entry;
    auto url = value.find("url");
    if (url == value.end())
        return missing_field("url");
    entry.url = TRY(read_url(*url));
    auto signature = value.find("signature");
    if (signature == value.end())
        return missing_field("signature");
    entry.signature = TRY(read_string(*signature));
    return entry;
}

}

Result<ReleaseManifest> parse_release_manifest(Json const& value)
{
    if (!value.is_object())
        return invalid_type(value, "a release manifest object");

    // Each recognised member is read first, its type checked as it is read.
    // "name" is another name for "version"; carrying both is refused like any
    // duplicate member.
    auto version_member = value.find("version");
    auto name_member = value.find("name");
    if (version_member != value.end() && name_member != value.end())
        return fail("duplicate field `version`");
    if (version_member == value.end())
        version_member = name_member;

    ReleaseManifest manifest;
    bool has_version = version_member != value.end();
    if (has_version) {
        std::string text = TRY(read_string(*version_member));
        manifest.version = TRY(Version::parse(strip_leading_v(text)));
    }
    if (auto* notes = optional_member(value, "notes"))
        manifest.notes = TRY(read_string(*notes));
    std::optional<std::string> pub_date_text;
    if (auto* pub_date = optional_member(value, "pub_date"))
        pub_date_text = TRY(read_string(*pub_date));
    if (auto* platforms = optional_member(value, "platforms")) {
        if (!platforms->is_object())
            return invalid_type(*platforms, "a map of platform entries");
        std::map<std::string, PlatformEntry> entries;
        for (auto const& [key, entry] : platforms->items())
            entries.emplace(key, TRY(read_platform_entry(entry)));
        manifest.platforms = std::move(entries);
    }
    if (auto* url = optional_member(value, "url"))
        manifest.url = TRY(read_url(*url));
    if (auto* signature = optional_member(value, "signature"))
        manifest.signature = TRY(read_string(*signature));

    // A version is required, under either name.
    if (!has_version)
        return missing_field("version");

    // The publication date is judged only once every member had its type checked.
    if (pub_date_text) {
        auto date = parse_rfc3339(*pub_date_text);
        if (!date)
            return fail("invalid value for `pub_date`: " + date.error().message);
        manifest.pub_date = *date;
    }

    // Without "platforms" the release is the same for every platform.
    if (!manifest.platforms) {
        if (!manifest.url)
            return fail("the `url` field was not set on the updater response");
        if (!manifest.signature)
            return fail("the `signature` field was not set on the updater response");
    }
    return manifest;
}

Result<PlatformEntry> select_platform(ReleaseManifest const& manifest)
{
    if (manifest.platforms) {
        for (auto key : target_keys) {
            auto it = manifest.platforms->find(std::string(key));
            if (it != manifest.platforms->end())
                return it->second;
        }
        std::string list = "[";
        for (size_t i = 0; i < target_keys.size(); ++i)
            list += (i ? ", \"" : "\"") + std::string(target_keys[i]) + "\"";
        list += "]";
        return fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
    }
    if (!manifest.url)
        return fail("the `url` field was not set on the updater response");
    if (!manifest.signature)
        return fail("the `signature` field was not set on the updater response");
    return PlatformEntry { *manifest.url, *manifest.signature };
}

}
