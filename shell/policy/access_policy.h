#pragma once

#include "shell/policy/url_pattern.h"

#include <corvalto/error.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvalto::shell::policy {

// The shell's internal channel-data fetch. It is never checked.
inline constexpr std::string_view channel_data_fetch_key = "__corvalto_fetch_channel_data";

// "Command <key> not allowed by ACL", with the key exactly as the page sent it.
std::string refusal_text(std::string_view command_key);

// Where the calling page comes from.
struct LocalPage { };
struct RemotePage {
    std::string url;
};
using PageOrigin = std::variant<LocalPage, RemotePage>;

// The shell's own origin (its private scheme and host) and every scheme the
// shell serves itself.
struct LocalOrigin {
    std::string scheme; // e.g. "corvalto"
    std::string host; // e.g. "localhost"
    std::vector<std::string> served_schemes;
};

// One grant: which pages (local, or remote under a URL pattern) in which
// windows or web views.
struct GrantEntry {
    std::optional<UrlPattern> remote; // none: the "local" rule
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;

    bool is_local() const { return !remote.has_value(); }
    bool matches_origin(PageOrigin const&) const;
};

// A capability declaration as written in settings/grants: which windows,
// whether local pages, which remote URLs, which permissions.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::vector<std::string> remote_urls;
    std::vector<std::string> permissions;
};

Result<Capability> parse_capability(std::string_view json_text);

// The declaration compiled into this build (settings/grants/main.json.in
// filled with the Site host).
std::string_view compiled_capability_document();

struct AccessDecision {
    enum class Verdict { Exempt,
        Granted,
        Refused };
    Verdict verdict;
    std::vector<GrantEntry> entries; // the entries that apply when granted

    bool proceeds() const { return verdict != Verdict::Refused; }
};

// The runtime policy: grant and refusal tables keyed by command key, fixed
// when built and only read afterwards. Lookups copy out what applies.
class AccessPolicy {
public:
    using Table = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

    // Compiles every remote URL pattern once. An unknown permission or a
    // pattern that does not compile is an error.
    static Result<AccessPolicy> create(std::vector<Capability> const& capabilities, LocalOrigin local_origin);
    // From the declaration compiled into this build.
    static Result<AccessPolicy> compiled(LocalOrigin local_origin);

    // Local when the URL is on the shell's local origin, under its
    // front-end location, or of a scheme the shell serves; remote otherwise.
    PageOrigin classify(std::string_view url) const;

    AccessDecision resolve_access(std::string_view command_key, std::string_view window_label,
        std::string_view webview_label, PageOrigin const& origin) const;

private:
    AccessPolicy(Table grants, Table refusals, LocalOrigin local_origin)
        : m_grants(std::move(grants))
        , m_refusals(std::move(refusals))
        , m_local_origin(std::move(local_origin))
    {
    }

    Table m_grants;
    Table m_refusals;
    LocalOrigin m_local_origin;
};

// The frame a call came from, as the isolated relay reports it: the
// frame's own origin and URL and whether it is the top frame.
struct CallerFrame {
    std::string origin;
    std::string url;
    bool is_top = false;
};

// The URL to judge for a call, or nothing when the frame cannot be
// trusted as that URL: an opaque ("null") origin such as a sandboxed
// frame, an origin that is not the URL's own, or a top frame whose URL is
// not the one the web view shows.
std::optional<std::string> caller_url(CallerFrame const& frame, std::string_view view_uri);

}
