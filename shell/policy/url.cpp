#include "shell/policy/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace corvalto::shell::policy {

namespace {

struct SpecialScheme {
    std::string_view name;
    std::string_view default_port;
};

constexpr std::array special_schemes {
    SpecialScheme { "ftp", "21" },
    SpecialScheme { "file", "" },
    SpecialScheme { "http", "80" },
    SpecialScheme { "https", "443" },
    SpecialScheme { "ws", "80" },
    SpecialScheme { "wss", "443" },
};

std::string_view default_port(std::string_view scheme)
{
    for (auto const& s : special_schemes)
        if (s.name == scheme)
            return s.default_port;
    return {};
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    c = to_lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

// The path percent-encode set: C0 controls, space, ", #, <, >, ?, `, {, }
// and every byte above 0x7E.
std::string encode_path_segment(std::string_view in)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        bool encode = c <= 0x20 || c > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' || c == '?'
            || c == '`' || c == '{' || c == '}';
        if (encode) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

bool is_forbidden_domain_code_point(unsigned char c)
{
    if (c <= 0x1F || c == 0x25 || c == 0x7F)
        return true;
    switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// WHATWG URL: "IPv4 number parser" (decimal, 0x hex, leading-zero octal).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in)
{
    if (in.empty())
        return std::nullopt;
    int radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    if (in.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : in) {
        int digit = hex_value(c);
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        value = value * radix + digit;
        if (value > 0xFFFFFFFFull * 256)
            return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> split(std::string_view in, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = in.find(sep, start);
        parts.push_back(in.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// WHATWG URL: "ends in a number checker".
bool ends_in_number(std::string_view host)
{
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
        return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host)
{
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return fail("invalid IPv4 address");
    std::uint64_t limit = 1;
    for (std::size_t i = numbers.size() - 1; i < 4; ++i)
        limit *= 256;
    if (numbers.back() >= limit)
        return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t weight = 1;
        for (std::size_t k = i; k < 3; ++k)
            weight *= 256;
        address += numbers[i] * weight;
    }
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "."
        + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

Result<std::string> parse_host(std::string_view input, bool special)
{
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']')
            return fail("invalid IPv6 address");
        // Kept as written apart from case: enough to compare with a pattern
        // host, which for this program is always a domain name.
        std::string host;
        for (char c : input) {
            if (!(is_digit(c) || hex_value(c) >= 0 || c == ':' || c == '.' || c == '[' || c == ']'))
                return fail("invalid IPv6 address");
            host.push_back(to_lower(c));
        }
        return host;
    }
    if (!special) {
        // An opaque host keeps its case and its percent-escapes.
        for (char c : input)
            if (c != '%' && is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
                return fail("invalid host");
        return std::string(input);
    }
    std::string domain = percent_decode(input);
    std::string ascii;
    for (char ch : domain) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80)
            return fail("unsupported non-ASCII host");
        if (is_forbidden_domain_code_point(c))
            return fail("invalid host");
        ascii.push_back(to_lower(ch));
    }
    if (ascii.empty())
        return fail("empty host");
    if (ends_in_number(ascii))
        return parse_ipv4(ascii);
    return ascii;
}

// Resolves "." and ".." segments (also their %2e spellings) the way the
// WHATWG path state does.
std::string normalize_special_path(std::string_view raw)
{
    auto is_single_dot = [](std::string_view s) {
        return s == "." || s == "%2e" || s == "%2E";
    };
    auto is_double_dot = [](std::string_view s) {
        return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e"
            || s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
    };
    std::string unified(raw);
    std::replace(unified.begin(), unified.end(), '\\', '/');
    std::string_view view(unified);
    if (!view.empty() && view.front() == '/')
        view.remove_prefix(1);
    auto segments = split(view, '/');
    std::vector<std::string> out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto seg = segments[i];
        bool last = i + 1 == segments.size();
        if (is_double_dot(seg)) {
            if (!out.empty())
                out.pop_back();
            if (last)
                out.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last)
                out.emplace_back();
        } else {
            out.push_back(encode_path_segment(seg));
        }
    }
    std::string path;
    for (auto const& seg : out)
        path += "/" + seg;
    return path.empty() ? "/" : path;
}

}

bool is_special_scheme(std::string_view scheme)
{
    return std::any_of(special_schemes.begin(), special_schemes.end(),
        [&](auto const& s) { return s.name == scheme; });
}

bool Url::is_special() const
{
    return is_special_scheme(scheme);
}

std::string Url::origin() const
{
    if (!host || host->empty())
        return "null";
    std::string text = scheme + "://" + *host;
    if (!port.empty())
        text += ":" + port;
    return text;
}

Result<Url> parse_url(std::string_view raw)
{
    // Leading and trailing C0 controls and spaces go; tabs and newlines go
    // everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r')
            input.push_back(c);
    std::string_view rest(input);

    Url url;
    if (rest.empty() || !is_alpha(rest.front()))
        return fail("invalid URL: no scheme");
    std::size_t colon = 0;
    while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+'
               || rest[colon] == '-' || rest[colon] == '.'))
        ++colon;
    if (colon == rest.size() || rest[colon] != ':')
        return fail("invalid URL: no scheme");
    for (char c : rest.substr(0, colon))
        url.scheme.push_back(to_lower(c));
    rest.remove_prefix(colon + 1);
    bool special = url.is_special();

    // The fragment and the query are cut off first; what remains is the
    // authority and path.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special) {
        // Special authority ignore slashes: any run of / and \ leads in.
        while (!rest.empty() && is_slash(rest.front()))
            rest.remove_prefix(1);
        // Even with no slash at all ("https:host/path") a special URL has an
        // authority.
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]))
            ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            auto sep = userinfo.find(':');
            url.username = std::string(userinfo.substr(0, sep));
            if (sep != std::string_view::npos)
                url.password = std::string(userinfo.substr(sep + 1));
        }
        std::string_view host_text = authority;
        std::string_view port_text;
        bool has_port = false;
        std::size_t search_from = 0;
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos)
                return fail("invalid URL: unclosed IPv6 address");
            search_from = close;
        }
        if (auto port_colon = authority.find(':', search_from); port_colon != std::string_view::npos) {
            host_text = authority.substr(0, port_colon);
            port_text = authority.substr(port_colon + 1);
            has_port = true;
        }
        if (url.scheme == "file" && host_text.empty()) {
            url.host = std::string();
        } else if (host_text.empty()) {
            if (special || !url.username.empty() || has_port)
                return fail("invalid URL: empty host");
            url.host = std::string();
        } else {
            url.host = TRY(parse_host(host_text, special));
            if (url.scheme == "file" && *url.host == "localhost")
                url.host = std::string();
        }
        if (has_port && !port_text.empty()) {
            if (!std::all_of(port_text.begin(), port_text.end(), is_digit))
                return fail("invalid URL: bad port");
            std::uint64_t value = 0;
            for (char c : port_text) {
                value = value * 10 + static_cast<unsigned>(c - '0');
                if (value > 65535)
                    return fail("invalid URL: port out of range");
            }
            url.port = std::to_string(value);
            if (url.port == default_port(url.scheme))
                url.port.clear();
        }
    }

    if (special)
        url.path = normalize_special_path(rest);
    else
        url.path = std::string(rest);
    return url;
}

}
