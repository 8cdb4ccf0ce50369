#include "src/navigation_guard.h"

#include "shell/local_origin.h"
#include "shell/policy/url.h"

#include <corvalto/ascii.h>

namespace corvalto {

namespace {

using namespace std::chrono_literals;

// How long a press of the user's may stand for the navigation or download it
// starts (a click reaches the engine's decision within milliseconds).
constexpr auto press_lifetime = 2s;
// Refused web addresses that the user did not ask for reach the default
// browser at most this often.
constexpr auto unasked_open_interval = 1s;
// Presses and web addresses kept waiting for their use, at most.
constexpr std::size_t kept_presses = 16;
constexpr std::size_t kept_pending = 64;

bool is_web(std::string_view scheme)
{
    return scheme == "https" || scheme == "http";
}

std::string_view without_fragment(std::string_view address)
{
    return address.substr(0, address.find('#'));
}

}

NavigationAddress parse_navigation_address(std::string_view address)
{
    NavigationAddress out;
    auto colon = address.find(':');
    if (colon == std::string_view::npos)
        return out;
    out.scheme = ascii_lower(address.substr(0, colon));
    auto rest = address.substr(colon + 1);
    out.rest = std::string(rest);
    if (!rest.starts_with("//"))
        return out;
    rest.remove_prefix(2);
    // The authority ends at the first "/", "?" or "#" (a "\" counts as "/"
    // in special schemes).
    auto host = shell::policy::split_authority(rest.substr(0, rest.find_first_of("/?#\\"))).host;
    if (!host.empty())
        out.host = ascii_lower(host);
    return out;
}

NavigationDecision decide_navigation(NavigationAddress const& address, std::string_view site_host)
{
    auto const& scheme = address.scheme;
    if (is_web(scheme)) {
        if (address.host && (*address.host == site_host || *address.host == shell::local_http_host))
            return NavigationDecision::Allow;
        return NavigationDecision::OpenOutside;
    }
    if (scheme == shell::local_scheme)
        return address.host == shell::local_host ? NavigationDecision::Allow : NavigationDecision::Refuse;
    if (scheme == "file" || scheme == "data")
        return NavigationDecision::Refuse;
    if (scheme == "blob") {
        // A blob address carries the origin of the page that made it.
        auto origin = parse_navigation_address(address.rest);
        bool own = is_web(origin.scheme) || origin.scheme == shell::local_scheme;
        return own && decide_navigation(origin, site_host) == NavigationDecision::Allow ? NavigationDecision::Allow
                                                                                       : NavigationDecision::Refuse;
    }
    return NavigationDecision::Allow;
}

NavigationGuard::NavigationGuard(std::string site_host, shell::SystemOpener& opener, Clock clock)
    : m_site_host(std::move(site_host))
    , m_opener(opener)
    , m_clock(std::move(clock))
{
}

void NavigationGuard::user_input()
{
    m_presses.push_back(m_clock());
    if (m_presses.size() > kept_presses)
        m_presses.pop_front();
}

bool NavigationGuard::take_user_press()
{
    auto now = m_clock();
    while (!m_presses.empty() && now - m_presses.front() > press_lifetime)
        m_presses.pop_front();
    if (m_presses.empty())
        return false;
    m_presses.pop_front();
    return true;
}

void NavigationGuard::open_outside(std::string const& address, bool pressed)
{
    auto now = m_clock();
    if (!pressed && m_last_open && now - *m_last_open < unasked_open_interval)
        return;
    m_last_open = now;
    m_opener.open(address);
}

bool NavigationGuard::is_foreign(std::string_view initiator) const
{
    return !initiator.empty()
        && decide_navigation(parse_navigation_address(initiator), m_site_host) == NavigationDecision::OpenOutside;
}

bool NavigationGuard::allow_navigation(shell::NavigationRequest const& request)
{
    auto decision = decide_navigation(parse_navigation_address(request.address), m_site_host);
    if (decision == NavigationDecision::Allow)
        return true;
    if (decision == NavigationDecision::Refuse) {
        // Data and blob addresses are what frames often show: only the main
        // frame refuses them, when their response shows which frame loads
        // them. Nothing serves the others to any frame.
        auto scheme = parse_navigation_address(request.address).scheme;
        return scheme == "data" || scheme == "blob";
    }

    // A web address of another host. A link or form of the window's own
    // pages is judged where it starts, so that nothing of it, a form's
    // contents least of all, reaches that host. A document of another host
    // is never the main frame's, so what it starts (its own next page, or,
    // once the user has used it, the top page) waits for its response, as
    // do frames' first loads, redirects and scripts.
    bool pressed = request.user_gesture && take_user_press();
    if (request.cause != shell::NavigationCause::Other && !is_foreign(request.initiator)) {
        open_outside(request.address, pressed);
        return false;
    }
    m_pending.push_back({ request.address, pressed });
    if (m_pending.size() > kept_pending)
        m_pending.pop_front();
    return true;
}

bool NavigationGuard::allow_main_frame(std::string const& address)
{
    auto decision = decide_navigation(parse_navigation_address(address), m_site_host);
    if (decision != NavigationDecision::OpenOutside)
        return decision == NavigationDecision::Allow;

    // The navigation that led here, if it is still known, tells the address
    // as the page gave it (with its fragment) and whether the user asked.
    std::string target = address;
    bool pressed = false;
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
        if (without_fragment(it->address) == without_fragment(address)) {
            target = it->address;
            pressed = it->pressed;
            m_pending.erase(std::next(it).base());
            break;
        }
    }
    open_outside(target, pressed);
    return false;
}

bool NavigationGuard::allow_download(shell::DownloadRequest const& request)
{
    // Only what the site's own pages (or the local ones) offer, and only
    // right after the user pressed something.
    auto address = parse_navigation_address(request.address);
    bool own = is_web(address.scheme) || address.scheme == "blob" || address.scheme == shell::local_scheme;
    if (!own || decide_navigation(address, m_site_host) != NavigationDecision::Allow || is_foreign(request.initiator))
        return false;
    return take_user_press();
}

}
