#include "src/navigation_guard.h"

#include "shell/local_origin.h"
#include "shell/policy/url.h"

#include <corvalto/ascii.h>

namespace corvalto {

NavigationAddress parse_navigation_address(std::string_view address)
{
    NavigationAddress out;
    auto colon = address.find(':');
    if (colon == std::string_view::npos)
        return out;
    out.scheme = ascii_lower(address.substr(0, colon));
    auto rest = address.substr(colon + 1);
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
    if (address.scheme != "https" && address.scheme != "http")
        return NavigationDecision::Allow;
    if (address.host && (*address.host == site_host || *address.host == shell::local_http_host))
        return NavigationDecision::Allow;
    return NavigationDecision::OpenOutside;
}

NavigationGuard::NavigationGuard(std::string site_host, shell::SystemOpener& opener)
    : m_site_host(std::move(site_host))
    , m_opener(opener)
{
}

bool NavigationGuard::operator()(std::string const& address) const
{
    if (decide_navigation(parse_navigation_address(address), m_site_host) == NavigationDecision::Allow)
        return true;
    m_opener.open(address);
    return false;
}

}
