#pragma once

#include <corvalto/error.h>
#include <optional>
#include <string>
#include <string_view>

namespace corvalto::shell::policy {

// The parts of an absolute URL after WHATWG URL Standard parsing, as far as
// the access policy needs them: the scheme and host are canonical (lower
// case, percent-decoded host, IPv4 in dotted form), a default port is
// elided, and a special scheme's path has its dot segments resolved. A
// missing query or fragment is the empty string, as in the URL Pattern
// standard's view of a URL.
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

bool is_special_scheme(std::string_view scheme);

// Parses an absolute URL. Hosts that need IDNA mapping (non-ASCII after
// percent-decoding) are not supported and fail, so such a URL never matches
// a pattern by accident.
Result<Url> parse_url(std::string_view input);

}
