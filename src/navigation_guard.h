#pragma once

#include "shell/navigation.h"
#include "shell/system_opener.h"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvalto {

// The parts of an address the guard looks at. WebKit hands over addresses
// already serialised under the WHATWG URL Standard (lower-case scheme,
// lower-case ASCII host, bracketed IPv6), so reading them needs no full parser.
struct NavigationAddress {
    std::string scheme; // lower case, no colon
    std::optional<std::string> host; // absent for addresses without an authority
    std::string rest; // everything after the scheme's colon
};

NavigationAddress parse_navigation_address(std::string_view address);

enum class NavigationDecision {
    Allow, // load it in the window
    OpenOutside, // hand it to the default browser and refuse it here
    Refuse, // refuse it here, silently
};

// What may become the window's top page. Web addresses pass only over https
// for exactly the Site host, and go to the default browser for any other
// host; the Site host over plain http is refused (the window upgrades to
// https what it can before it asks, so what still reads http here would
// travel in the clear), and so is the shell's local host name, which nothing
// serves. Of the other schemes, the documents of another origin or of no
// proven one are refused: about: documents (their requests name no
// initiator), file addresses, the private scheme with any host but the local
// one, data addresses (an origin of their own) and blob addresses of any
// origin but the Site's or the local one. The rest pass.
NavigationDecision decide_navigation(NavigationAddress const& address, std::string_view site_host);

// The web view's navigation handler: the decisions above for the main frame,
// the engine's own handling for other frames, the default browser for
// refused web addresses at most once a second unless the user asked, mail
// and telephone links the user pressed to the desktop's handler, and
// downloads only where the user asked for them on the site's own pages.
class NavigationGuard final : public shell::NavigationHandler {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    NavigationGuard(std::string site_host, shell::SystemOpener& opener, Clock clock = std::chrono::steady_clock::now);

    void user_input() override;
    bool allow_navigation(shell::NavigationRequest const&) override;
    bool allow_main_frame(std::string const& address) override;
    void frame_document(std::string const& address) override;
    bool allow_download(shell::DownloadRequest const&) override;

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // True, once, for each press of the user's that is recent enough.
    bool take_user_press();
    // Starts the opener: always for a press of the user's, else at most once
    // a second.
    void open_outside(std::string const& address, bool pressed);
    // True when `initiator` provably is a page of the Site host over https
    // or the local origin.
    bool is_own(std::string_view initiator) const;

    // A web address of another host let through to its response, where the
    // frame it loads in is known, with the time of the press that started
    // it, if one did.
    struct Pending {
        std::string address;
        std::optional<TimePoint> pressed_at;
    };
    // The latest pending navigation to `address` (fragments aside), taken
    // off the list.
    std::optional<Pending> take_pending(std::string const& address);

    std::string m_site_host;
    shell::SystemOpener& m_opener;
    Clock m_clock;
    std::deque<TimePoint> m_presses;
    std::optional<TimePoint> m_last_open;
    std::deque<Pending> m_pending;
};

}
