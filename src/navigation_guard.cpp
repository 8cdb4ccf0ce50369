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
        if (address.host == shell::local_http_host)
            return NavigationDecision::Refuse;
        if (address.host == site_host)
            return scheme == "https" ? NavigationDecision::Allow : NavigationDecision::Refuse;
        return NavigationDecision::OpenOutside;
    }
    if (scheme == shell::local_scheme)
        return address.host == shell::local_host ? NavigationDecision::Allow : NavigationDecision::Refuse;
    if (scheme == "about" || scheme == "file" || scheme == "data")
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

bool NavigationGuard::is_own(std::string_view initiator) const
{
    // The engine writes both headers; a page can leave them out, send
    // "null" or cut them down to its origin, never name another page.
    auto page = parse_navigation_address(initiator);
    return page.host
        && ((page.scheme == "https" && *page.host == m_site_host)
            || (page.scheme == shell::local_scheme && *page.host == shell::local_host));
}

std::optional<NavigationGuard::Pending> NavigationGuard::take_pending(std::string const& address)
{
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
        if (without_fragment(it->address) == without_fragment(address)) {
            auto found = std::move(*it);
            m_pending.erase(std::next(it).base());
            return found;
        }
    }
    return std::nullopt;
}

bool NavigationGuard::allow_navigation(shell::NavigationRequest const& request)
{
    auto address = parse_navigation_address(request.address);

    // The engine shows no mail or telephone address: one the user pressed
    // goes to the desktop's handler, the rest fail in the engine (and the
    // window keeps its page).
    if (address.scheme == "mailto" || address.scheme == "tel") {
        if (!request.user_gesture || !take_user_press())
            return true;
        open_outside(request.address, true);
        return false;
    }

    switch (decide_navigation(address, m_site_host)) {
    case NavigationDecision::Allow:
        return true;
    case NavigationDecision::Refuse:
        // Data, blob and srcdoc documents are what frames often show: only
        // the main frame refuses them, when it shows them. Nothing serves
        // the others to any frame; about: addresses other than srcdoc are
        // refused everywhere, as the engine does not say which frame they
        // are for (a new frame's first empty document is there before).
        return address.scheme == "data" || address.scheme == "blob" || request.address == "about:srcdoc";
    case NavigationDecision::OpenOutside:
        break;
    }

    // A web address of another host. A link or form of the window's own
    // pages is judged where it starts, so that nothing of it, a form's
    // contents least of all, reaches that host. Anything else (a frame's
    // link or form, a page that sent no Referer or Origin, a frame's first
    // load, a redirect, a script) waits for its response, where the frame
    // it loads in is known: a document of another host is never the main
    // frame's.
    bool pressed = request.user_gesture && take_user_press();
    if (request.cause != shell::NavigationCause::Other && is_own(request.initiator)) {
        open_outside(request.address, pressed);
        return false;
    }
    m_pending.push_back({ request.address, pressed ? std::optional(m_clock()) : std::nullopt });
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
    // as the page gave it (with its fragment), and whether the user pressed
    // for it recently enough.
    auto pending = take_pending(address);
    bool pressed = pending && pending->pressed_at && m_clock() - *pending->pressed_at <= press_lifetime;
    open_outside(pending ? pending->address : address, pressed);
    return false;
}

void NavigationGuard::frame_document(std::string const& address)
{
    // A frame's navigation ended where it started: its press, if any, is
    // used up.
    take_pending(address);
}

bool NavigationGuard::allow_download(shell::DownloadRequest const& request)
{
    // Only what the site's own pages (or the local ones) offer, and only
    // right after the user pressed something. A blob address names the
    // page that made it; any other needs its initiator proven.
    auto address = parse_navigation_address(request.address);
    if (decide_navigation(address, m_site_host) != NavigationDecision::Allow)
        return false;
    bool own = address.scheme == "blob"
        || ((address.scheme == "https" || address.scheme == shell::local_scheme) && is_own(request.initiator));
    return own && take_user_press();
}

}
