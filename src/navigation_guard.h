#pragma once

#include "shell/system_opener.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvalto {

// The parts of an address the guard looks at. WebKit hands over addresses
// already serialised under the WHATWG URL Standard (lower-case scheme,
// lower-case ASCII host, bracketed IPv6), so reading them needs no full parser.
struct NavigationAddress {
    std::string scheme;              // lower case, no colon
    std::optional<std::string> host; // absent for addresses without an authority
};

NavigationAddress parse_navigation_address(std::string_view address);

enum class NavigationDecision {
    Allow,       // load it in the window
    OpenOutside, // hand it to the default browser and refuse it here
};

// Non-web schemes pass; http(s) passes only for exactly the Site host or the
// shell's local host name; everything else goes to the default browser.
NavigationDecision decide_navigation(NavigationAddress const& address, std::string_view site_host);

// The web view's navigation handler: the decision plus its one side effect.
class NavigationGuard {
public:
    NavigationGuard(std::string site_host, shell::SystemOpener& opener);

    // True when the navigation may proceed. Main thread; never blocks.
    bool operator()(std::string const& address) const;

private:
    std::string m_site_host;
    shell::SystemOpener& m_opener;
};

}
