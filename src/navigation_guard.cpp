#include "src/navigation_guard.h"

#include "shell/local_origin.h"

namespace corvalto {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

}

NavigationAddress parse_navigation_address(std::string_view address)
{
    NavigationAddress out;
    auto colon = address.find(':');
    if (colon == std::string_view::npos)
        return out;
    out.scheme = lower(address.substr(0, colon));
    auto rest = address.substr(colon + 1);
    if (!rest.starts_with("//"))
        return out;
    rest.remove_prefix(2);
    // The authority ends at the first "/", "?" or "#" (a "\" counts as "/"
    // in special schemes); user information ends at its last "@".
    auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (!host.empty())
        out.host = lower(host);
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
