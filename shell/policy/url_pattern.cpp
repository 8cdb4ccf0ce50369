/*
 * Compiles a URL pattern into eight text components and matches parsed URLs against them. Creation
 * cuts the string in the same order as parse_url, decides what each unwritten part means, and
 * normalises case and default port the way the parser does, so both sides compare as plain text.
 * Unsupported syntax fails during creation, and matching then only walks the prepared literals.
 * All eight components must match.
 */
#include "shell/policy/url_pattern.h"

#include <algorithm>
#include <corvalto/ascii.h>
#include <optional>

namespace corvalto::shell::policy {

namespace {

// Pattern syntax this small form does not take. A `?` is only the search
// prefix here, never a modifier.
Result<void> check_supported(std::string_view text)
{
    // Refusing ":" in every part rules out named groups, and with them bracketed IPv6 hosts.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':' || c == '(' || c == ')' || c == '{' || c == '}' || c == '\\' || c == '+')
            return fail(std::string("unsupported URL pattern syntax `") + c + "`");
    }
    return {};
}

}

PatternComponent::PatternComponent(std::string text)
    : m_text(std::move(text))
{
    std::size_t start = 0;
    for (;;) {
        auto star = m_text.find('*', start);
        m_literals.push_back(m_text.substr(start, star == std::string::npos ? std::string::npos : star - start));
        if (star == std::string::npos)
            break;
        start = star + 1;
    }
}

bool PatternComponent::matches(std::string_view value) const
{
    // Literals between stars: the first is anchored at the start, the last at
    // the end, the middle ones are found left to right (greedy stars cannot
    // do better than the leftmost match for a star-only pattern).
    if (m_literals.size() == 1)
        return value == m_literals.front();
    auto const& first = m_literals.front();
    auto const& last = m_literals.back();
    // The length test stops the two anchors from sharing characters: "ab*ba" must not match "aba",
    // which has 3 characters against the 4 needed.
    if (value.size() < first.size() + last.size() || !value.starts_with(first) || !value.ends_with(last))
        return false;
    std::size_t pos = first.size();
    std::size_t end = value.size() - last.size();
    for (std::size_t i = 1; i + 1 < m_literals.size(); ++i) {
        // The value is cut at end so a middle piece cannot use characters of the last one. For
        // "/a*b*c" and "/axbyc", the search for "b" runs from 2 to 5, finds it at 3 and moves pos
        // to 4. An empty piece from "**" is found at pos and changes nothing.
        auto found = value.substr(0, end).find(m_literals[i], pos);
        if (found == std::string_view::npos)
            return false;
        pos = found + m_literals[i].size();
    }
    return true;
}

Result<UrlPattern> UrlPattern::create(std::string_view constructor_string)
{
    std::string_view rest = constructor_string;

    // Protocol: everything before the first `:`. A constructor string
    // without one would need a base URL, which this program never has.
    auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return fail("URL pattern has no protocol");
    std::string protocol = ascii_lower(rest.substr(0, colon));
    TRY(check_supported(protocol));
    rest.remove_prefix(colon + 1);

    // An unset part was not written and ends as a wildcard; an empty string is a written part that
    // matches only an empty value.
    std::optional<std::string> username, password, hostname, port, pathname, search, hash;

    if (auto h = rest.find('#'); h != std::string_view::npos) {
        hash = std::string(rest.substr(h + 1));
        rest = rest.substr(0, h);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        // After a star, "?" would be a modifier in the full syntax, so it is refused instead of
        // being read as the start of the search.
        if (q > 0 && rest[q - 1] == '*')
            return fail("unsupported URL pattern syntax `?`");
        search = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    } else if (hash) {
        search = std::string();
    }

    bool special = is_special_scheme(protocol);
    if (rest.starts_with("//") || special) {
        if (rest.starts_with("//"))
            rest.remove_prefix(2);
        auto slash = rest.find('/');
        auto authority = split_authority(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        username = authority.username;
        password = authority.password;
        // A hostname given takes the port with it: none written is the empty port.
        port = std::string(authority.port.value_or(""));
        if (authority.host.empty())
            return fail("URL pattern has no hostname");
        hostname = ascii_lower(authority.host);
        if (!rest.empty())
            pathname = std::string(rest);
        else if (search || hash)
            pathname = special ? "/" : "";
    } else if (!rest.empty()) {
        pathname = std::string(rest);
    }

    for (auto const* part : { &username, &password, &hostname, &port, &pathname, &search, &hash })
        if (*part)
            TRY(check_supported(**part));
    // parse_url drops a default port, so ":443" under "https" has to become empty as well or it
    // would never match.
    if (port && *port == default_port(protocol))
        port = std::string();
    // Stars work on the digits as text: "8*" matches "8080". The empty port passes because all_of
    // holds for an empty range.
    if (port && !std::all_of(port->begin(), port->end(), [](char c) { return (c >= '0' && c <= '9') || c == '*'; }))
        return fail("URL pattern has an invalid port");

    auto component = [](std::optional<std::string> const& value) {
        return value ? PatternComponent::exact(*value) : PatternComponent::wildcard();
    };
    // The list must follow the order of Part, because component() uses the enum value as its
    // index.
    return UrlPattern(std::string(constructor_string),
        { PatternComponent::exact(protocol), component(username), component(password), component(hostname),
            component(port), component(pathname), component(search), component(hash) });
}

bool UrlPattern::matches(Url const& url) const
{
    auto check = [&](Part part, std::string_view value) { return component(part).matches(value); };
    // A URL without an authority is compared as if its host were empty, so a wildcard hostname
    // accepts it and a literal one does not.
    return check(Part::Protocol, url.scheme) && check(Part::Username, url.username)
        && check(Part::Password, url.password) && check(Part::Hostname, url.host.value_or(""))
        && check(Part::Port, url.port) && check(Part::Pathname, url.path) && check(Part::Search, url.query)
        && check(Part::Hash, url.fragment);
}

bool UrlPattern::matches(std::string_view url) const
{
    auto parsed = parse_url(url);
    return parsed && matches(*parsed);
}

}
