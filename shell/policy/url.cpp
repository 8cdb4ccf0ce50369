/*
 * Splits an already serialised absolute URL into parts that can be compared as text, and refuses
 * other input instead of repairing it. parse_url takes off the scheme, then the fragment, then the
 * query, and only then divides authority from path; each step shortens the same view, so the order
 * matters. The small readers each check and normalise one part and report failure through Result.
 * split_authority only cuts, which lets the pattern compiler share it for text that holds
 * wildcards.
 */
#include "shell/policy/url.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <corvalto/ascii.h>

namespace corvalto::shell::policy {

namespace {

struct SpecialScheme {
    std::string_view name;
    std::string_view default_port;
};

// Names are in lower case and compared exactly, so callers must lower a scheme before asking about
// it.
constexpr std::array special_schemes {
    SpecialScheme { "ftp", "21" },
    SpecialScheme { "file", "" },
    SpecialScheme { "http", "80" },
    SpecialScheme { "https", "443" },
    SpecialScheme { "ws", "80" },
    SpecialScheme { "wss", "443" },
};

constexpr std::string_view hex_digits = "0123456789abcdefABCDEF";
// Forbidden in any host (percent-escapes aside); controls and spaces never
// get this far.
constexpr std::string_view forbidden_in_host = "#/:<>?@[\\]^|";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

bool is_printable_ascii(std::string_view text)
{
    // Bytes above 0x7f fail whether char is signed or not: they are either negative or greater
    // than the upper bound.
    return std::ranges::all_of(text, [](char c) { return c > ' ' && c < '\x7f'; });
}

// "scheme:" at the start of `rest`, consumed; the scheme in lower case.
Result<std::string> read_scheme(std::string_view& rest)
{
    auto colon = rest.find(':');
    // An empty view has no colon, so the earlier tests keep front() from being called on it.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest.front()))
        return fail("invalid URL: no scheme");
    auto scheme = rest.substr(0, colon);
    if (!std::ranges::all_of(scheme, is_scheme_char))
        return fail("invalid URL: no scheme");
    // The view moves on only after every check has passed; on failure the caller's text is
    // unchanged.
    rest.remove_prefix(colon + 1);
    return ascii_lower(scheme);
}

// Whether the last label is a number (decimal, or hexadecimal after "0x"),
// which makes the host an IPv4 address.
bool ends_in_number(std::string_view host)
{
    // One trailing dot is ignored, so "1.2.3.4." still counts as numeric and must then pass the
    // IPv4 check, while "example.com." is judged by "com".
    if (host.ends_with('.'))
        host.remove_suffix(1);
    auto dot = host.rfind('.');
    auto last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    // The search starts after the prefix, so a bare "0x" with no digits also counts as a number.
    if (last.starts_with("0x") || last.starts_with("0X"))
        return last.find_first_not_of(hex_digits, 2) == std::string_view::npos;
    return !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::string> read_special_host(std::string_view text)
{
    if (text.empty())
        return fail("invalid URL: empty host");
    auto host = ascii_lower(text);
    if (host.find_first_of(forbidden_in_host) != std::string::npos || host.contains('%'))
        return fail("invalid host");
    in_addr ipv4;
    // inet_pton takes four decimal parts only. "127.1" ends in a number but has two parts, so it
    // is refused here and never compared as a plain name.
    if (ends_in_number(host) && inet_pton(AF_INET, host.c_str(), &ipv4) != 1)
        return fail("invalid IPv4 address");
    return host;
}

Result<std::string> read_host(Authority const& authority, bool special)
{
    auto text = authority.host;
    if (text.empty()) {
        // Only a non-special URL may have an empty host, and then without a username or port; a
        // bare ":" already counts as a port. The result is an empty string, which differs from the
        // unset host of a URL with no authority.
        if (special || !authority.username.value_or("").empty() || authority.port)
            return fail("invalid URL: empty host");
        return std::string();
    }
    if (text.starts_with('[')) {
        // Starting after the opening bracket, the first character outside the allowed set must be
        // the final "]". An inner bracket or a "%" zone suffix therefore fails, and the minimum
        // size rules out "[]".
        if (text.size() < 3 || !text.ends_with(']')
            || text.find_first_not_of(":.0123456789abcdefABCDEF", 1) != text.size() - 1)
            return fail("invalid IPv6 address");
        return ascii_lower(text);
    }
    if (special)
        return read_special_host(text);
    // An opaque host keeps its case and its percent-escapes.
    if (text.find_first_of(forbidden_in_host) != std::string_view::npos)
        return fail("invalid host");
    return std::string(text);
}

// Digits only, at most 65535; a leading zero is dropped and the scheme's
// default port left out.
Result<std::string> read_port(std::optional<std::string_view> text, std::string_view scheme)
{
    if (!text || text->empty())
        return std::string();
    unsigned value = 0;
    auto const* end = text->data() + text->size();
    auto [stop, error] = std::from_chars(text->data(), end, value);
    // from_chars stops at the first character that is not a digit, so "80x" is caught by the end
    // test; a value too large for unsigned comes back as an error.
    if (error != std::errc() || stop != end || value > 65535)
        return fail("invalid URL: bad port");
    auto port = std::to_string(value);
    // With "https", "0443" becomes 443 and then the empty string, while "8080" is kept. An unknown
    // scheme has the default "", which a converted number never equals.
    return port == default_port(scheme) ? std::string() : port;
}

// ".", "..", or either spelled with "%2e".
bool is_dot_segment(std::string_view segment)
{
    // Counts dots in either spelling, so ".%2E" gives two. An empty segment gives zero and "..."
    // gives three, and neither is a dot segment.
    int dots = 0;
    while (!segment.empty()) {
        if (segment.starts_with('.'))
            segment.remove_prefix(1);
        else if (ascii_iequals(segment.substr(0, 3), "%2e"))
            segment.remove_prefix(3);
        else
            return false;
        ++dots;
    }
    return dots == 1 || dots == 2;
}

// The engine resolves dot segments and percent-encodes these characters
// in the path of every special URL it serialises.
Result<std::string> read_special_path(std::string_view path)
{
    if (path.empty())
        return std::string("/");
    if (path.find_first_of("\"<>`{}") != std::string_view::npos)
        return fail("invalid URL: path not serialised");
    // Index 1 skips the leading slash, which the caller guarantees by cutting the path at it. In
    // "/a/../b" the segments are "a" and then "..", which fails. When no slash is left, min turns
    // npos into the path's end and the next start lies beyond the loop bound.
    for (std::size_t start = 1; start <= path.size();) {
        auto end = std::min(path.find('/', start), path.size());
        if (is_dot_segment(path.substr(start, end - start)))
            return fail("invalid URL: dot segment in the path");
        start = end + 1;
    }
    return std::string(path);
}

}

bool is_special_scheme(std::string_view scheme)
{
    return std::ranges::any_of(special_schemes, [&](auto const& s) { return s.name == scheme; });
}

std::string_view default_port(std::string_view scheme)
{
    for (auto const& s : special_schemes)
        if (s.name == scheme)
            return s.default_port;
    return {};
}

// The parts are views into the argument, so the text behind it must outlive them.
Authority split_authority(std::string_view authority)
{
    Authority parts;
    // Cutting at the last "@" keeps earlier ones in the user information: "a@b:c@host:81" gives
    // username "a@b", password "c", host "host" and port "81".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto colon = userinfo.find(':');
        parts.username = userinfo.substr(0, colon);
        if (colon != std::string_view::npos)
            parts.password = userinfo.substr(colon + 1);
    }
    std::size_t host_end = 0;
    if (authority.starts_with('[')) {
        // The port search begins at the bracket so that colons inside an IPv6 host are skipped: in
        // "[::1]:8080" the colon found is the one at index 5.
        host_end = authority.find(']');
        if (host_end == std::string_view::npos) {
            parts.host = authority;
            return parts;
        }
    }
    auto colon = authority.find(':', host_end);
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos)
        parts.port = authority.substr(colon + 1);
    return parts;
}

bool Url::is_special() const
{
    return is_special_scheme(scheme);
}

std::string Url::origin() const
{
    // An empty host is treated like a missing one here, although the field tells them apart.
    if (!host || host->empty())
        return "null";
    std::string text = scheme + "://" + *host;
    if (!port.empty())
        text += ":" + port;
    return text;
}

Result<Url> parse_url(std::string_view address)
{
    if (!is_printable_ascii(address))
        return fail("invalid URL: not a serialised address");
    Url url;
    auto rest = address;
    url.scheme = TRY(read_scheme(rest));
    // A file URL follows rules of its own, and no page of this program is
    // one: it is refused rather than read.
    if (url.scheme == "file")
        return fail("invalid URL: file URLs are not read");
    bool special = url.is_special();

    // The fragment goes first because a "?" after "#" belongs to it: "/p#a?b" has the fragment
    // "a?b" and no query. Both go before the authority is read, so a "/" or "@" inside them cannot
    // shift the host.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (!rest.starts_with("//")) {
        if (special)
            return fail("invalid URL: no authority");
        // The host stays unset here: "about:blank" ends with the path "blank" and the origin
        // "null".
        url.path = std::string(rest);
        return url;
    }
    rest.remove_prefix(2);
    // Where a backslash would end the authority, the engine writes a slash.
    if (special && rest.contains('\\'))
        return fail("invalid URL: backslash");
    auto slash = rest.find('/');
    auto authority = split_authority(rest.substr(0, slash));
    // Without a slash the whole rest was authority, and min leaves an empty path instead of
    // removing too much. For a special scheme that path then becomes "/".
    rest.remove_prefix(std::min(slash, rest.size()));

    url.username = std::string(authority.username.value_or(""));
    url.password = std::string(authority.password.value_or(""));
    url.host = TRY(read_host(authority, special));
    url.port = TRY(read_port(authority.port, url.scheme));
    url.path = special ? TRY(read_special_path(rest)) : std::string(rest);
    return url;
}

}
