#pragma once

#include <corvalto/error.h>
#include <optional>
#include <string>
#include <string_view>

namespace corvalto::shell::policy {

// The schemes with a fixed shape ("scheme://host/path") and their default
// ports: "" for `file`, which has none.
bool is_special_scheme(std::string_view scheme);
// The default port of a special scheme; "" for any other scheme.
std::string_view default_port(std::string_view scheme);

// An authority "[username[:password]@]host[:port]" split as written, with
// nothing decoded or checked: user information ends at the last `@`, and
// the port starts at the first `:` after the host (after the `]` of an IPv6
// host, which keeps its brackets). An unclosed `[` leaves the rest as host.
struct Authority {
    std::optional<std::string_view> username; // none: no `@`
    std::optional<std::string_view> password; // none: no `:` in the user information
    std::string_view host;
    std::optional<std::string_view> port; // none: no `:` after the host
};

Authority split_authority(std::string_view authority);

// The parts of an absolute URL as the access policy compares them: scheme
// and host in lower case (an opaque host keeps its case), a default port
// left out, an empty special path read as "/". A missing query or fragment
// is the empty string, as in the URL Pattern standard's view of a URL.
struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host; // none: the URL has no authority (about:, data:)
    std::string port;
    std::string path;
    std::string query;
    std::string fragment;

    bool is_special() const;
    // "scheme://host[:port]" for a URL with a host; "null" otherwise.
    std::string origin() const;
};

// Reads an address in the form the engine serialises every address to
// (WHATWG URL Standard), the only form pages and frames report. What that
// form never holds fails, so it can never match a pattern by accident:
// spaces, controls or non-ASCII bytes; a special scheme without "//"; a
// backslash before the query of a special URL; a percent-escape, a
// forbidden character or an IPv4 address in any notation but dotted
// decimal in a special host; "." or ".." segments, or `"<>`{}` in a special
// path.
Result<Url> parse_url(std::string_view address);

}
