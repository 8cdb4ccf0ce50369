#pragma once

#include "shell/policy/url.h"

#include <array>
#include <corvalto/error.h>
#include <string>
#include <string_view>
#include <vector>

namespace corvalto::shell::policy {

// One component of a URL pattern: literal text with `*` full wildcards
// (any run of characters, `/` included). Compiled once into its pieces.
class PatternComponent {
public:
    static PatternComponent wildcard() { return PatternComponent("*"); }
    static PatternComponent exact(std::string text) { return PatternComponent(std::move(text)); }

    bool matches(std::string_view value) const;
    std::string const& text() const { return m_text; }

private:
    explicit PatternComponent(std::string text);

    std::string m_text;
    std::vector<std::string> m_literals; // the text split at each `*`
};

// The WHATWG URL Pattern standard, for the constructor-string form this
// program grants pages with: "scheme://host/path" where any part may hold a
// `*` full wildcard. Named groups, regular expressions, `{}` groups and
// modifiers are refused at compile time instead of being half-understood.
//
// Our reading of the constructor string parser (the "inherit left,
// wildcard right" rules): the protocol, hostname and pathname written in
// the string are kept; username and password are never implied and become
// "*" unless the string has an `@` part; the port is taken as given
// whenever a hostname is, so with no `:port` it is "" (and a special
// scheme's default port written out is normalised to ""); a search or hash
// that the string does not reach becomes "*", except that a written hash
// with no search makes the search "". So "https://host/*" yields protocol
// "https", username "*", password "*", hostname "host", port "",
// pathname "/*", search "*", hash "*": https pages of exactly that host on
// the default port, any user info, path, query and fragment.
class UrlPattern {
public:
    enum class Part { Protocol,
        Username,
        Password,
        Hostname,
        Port,
        Pathname,
        Search,
        Hash };
    static constexpr std::size_t part_count = 8;

    static Result<UrlPattern> create(std::string_view constructor_string);

    // The page URL is read by parse_url first; a URL it refuses matches
    // nothing.
    bool matches(std::string_view url) const;
    bool matches(Url const& url) const;

    PatternComponent const& component(Part part) const { return m_components[static_cast<std::size_t>(part)]; }
    std::string const& text() const { return m_text; }

private:
    UrlPattern(std::string text, std::array<PatternComponent, part_count> components)
        : m_text(std::move(text))
        , m_components(std::move(components))
    {
    }

    std::string m_text;
    std::array<PatternComponent, part_count> m_components;
};

}
