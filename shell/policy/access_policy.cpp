#include "shell/policy/access_policy.h"

#include "shell/policy/catalogue.h"
#include "shell/policy/wildcard.h"

#include <algorithm>
#include <corvalto/ascii.h>
#include <nlohmann/json.hpp>

namespace corvalto::shell::policy {

namespace {

bool any_matches(std::vector<std::string> const& patterns, std::string_view label)
{
    return std::any_of(patterns.begin(), patterns.end(), [&](auto const& p) { return wildcard_match(p, label); });
}

// `address` without the user information of its authority
// ("https://user:pw@host/x" reads "https://host/x"); any other address as
// it is. The engine's `location.href` leaves it out, the view's URI keeps it.
std::string without_user_info(std::string_view address)
{
    auto url = parse_url(address);
    if (!url || !url->host)
        return std::string(address);
    // A URL with a host reads "scheme://authority...", and no scheme holds "//".
    auto start = address.find("//") + 2;
    auto authority = address.substr(start, address.find_first_of("/?#", start) - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(address);
    return std::string(address.substr(0, start)) + std::string(address.substr(start + at + 1));
}

Result<std::vector<std::string>> string_list(nlohmann::json const& object, char const* name)
{
    std::vector<std::string> out;
    auto it = object.find(name);
    if (it == object.end())
        return out;
    if (!it->is_array())
        return fail(std::string("capability: `") + name + "` is not a list");
    for (auto const& item : *it) {
        if (!item.is_string())
            return fail(std::string("capability: `") + name + "` holds a non-text entry");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}

std::string refusal_text(std::string_view command_key)
{
    return "Command " + std::string(command_key) + " not allowed by ACL";
}

bool GrantEntry::matches_origin(PageOrigin const& origin) const
{
    if (auto const* remote_page = std::get_if<RemotePage>(&origin))
        return remote && remote->matches(remote_page->url);
    return is_local();
}

Result<Capability> parse_capability(std::string_view json_text)
{
    auto json = nlohmann::json::parse(json_text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return fail("capability: not a JSON object");
    Capability capability;
    auto identifier = json.find("identifier");
    if (identifier == json.end() || !identifier->is_string())
        return fail("capability: missing `identifier`");
    capability.identifier = identifier->get<std::string>();
    capability.windows = TRY(string_list(json, "windows"));
    capability.webviews = TRY(string_list(json, "webviews"));
    capability.permissions = TRY(string_list(json, "permissions"));
    if (auto local = json.find("local"); local != json.end()) {
        if (!local->is_boolean())
            return fail("capability: `local` is not true or false");
        capability.local = local->get<bool>();
    }
    if (auto remote = json.find("remote"); remote != json.end()) {
        if (!remote->is_object())
            return fail("capability: `remote` is not an object");
        capability.remote_urls = TRY(string_list(*remote, "urls"));
    }
    return capability;
}

Result<AccessPolicy> AccessPolicy::create(std::vector<Capability> const& capabilities, LocalOrigin local_origin)
{
    Table grants;
    Table refusals;
    for (auto const& capability : capabilities) {
        // The entries this capability gives each of its permissions: one for
        // local pages if enabled, one per remote URL, each compiled here.
        std::vector<GrantEntry> entries;
        if (capability.local)
            entries.push_back({ std::nullopt, capability.windows, capability.webviews });
        for (auto const& url : capability.remote_urls) {
            auto pattern = UrlPattern::create(url);
            if (!pattern)
                return fail("capability " + capability.identifier + ": remote URL `" + url + "`: " + pattern.error().message);
            entries.push_back({ std::move(*pattern), capability.windows, capability.webviews });
        }
        for (auto const& identifier : capability.permissions) {
            auto permission = find_permission(identifier);
            if (!permission)
                return fail("capability " + capability.identifier + ": unknown permission `" + identifier + "`");
            auto& table = permission->effect == Effect::Allow ? grants : refusals;
            auto& list = table[permission->command_key];
            list.insert(list.end(), entries.begin(), entries.end());
        }
    }
    return AccessPolicy(std::move(grants), std::move(refusals), std::move(local_origin));
}

Result<AccessPolicy> AccessPolicy::compiled(LocalOrigin local_origin)
{
    auto capability = TRY(parse_capability(compiled_capability_document()));
    return create({ capability }, std::move(local_origin));
}

PageOrigin AccessPolicy::classify(std::string_view url_text) const
{
    auto url = parse_url(url_text);
    if (url) {
        auto scheme = ascii_lower(m_local_origin.scheme);
        if (url->scheme == scheme && url->host && ascii_iequals(*url->host, m_local_origin.host))
            return LocalPage {};
        // The front-end location is the local origin itself in this program.
        std::string frontend = scheme + "://" + ascii_lower(m_local_origin.host) + "/";
        if (ascii_lower(url_text).starts_with(frontend))
            return LocalPage {};
        for (auto const& served : m_local_origin.served_schemes)
            if (ascii_iequals(url->scheme, served))
                return LocalPage {};
    }
    return RemotePage { std::string(url_text) };
}

AccessDecision AccessPolicy::resolve_access(std::string_view command_key, std::string_view window_label,
    std::string_view webview_label, PageOrigin const& origin) const
{
    using Verdict = AccessDecision::Verdict;
    if (command_key == channel_data_fetch_key)
        return { Verdict::Exempt, {} };

    // Every other command is checked, the program's own from local pages too:
    // the program's catalogue puts them under the policy.
    if (auto refused = m_refusals.find(command_key); refused != m_refusals.end()) {
        auto const& entries = refused->second;
        if (std::any_of(entries.begin(), entries.end(), [&](auto const& e) { return e.matches_origin(origin); }))
            return { Verdict::Refused, {} };
    }
    auto granted = m_grants.find(command_key);
    if (granted == m_grants.end())
        return { Verdict::Refused, {} };
    std::vector<GrantEntry> applying;
    for (auto const& entry : granted->second) {
        if (!entry.matches_origin(origin))
            continue;
        if (any_matches(entry.webview_patterns, webview_label) || any_matches(entry.window_patterns, window_label))
            applying.push_back(entry);
    }
    if (applying.empty())
        return { Verdict::Refused, {} };
    return { Verdict::Granted, std::move(applying) };
}

std::optional<std::string> caller_url(CallerFrame const& frame, std::string_view view_uri)
{
    if (frame.origin.empty() || frame.origin == "null")
        return std::nullopt;
    auto url = parse_url(frame.url);
    if (!url || !ascii_iequals(url->origin(), frame.origin))
        return std::nullopt;
    if (frame.is_top && without_user_info(frame.url) != without_user_info(view_uri))
        return std::nullopt;
    return frame.url;
}

}
