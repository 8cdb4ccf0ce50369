#include "src/navigation_guard.h"

#include <gtest/gtest.h>
#include <vector>

using namespace corvalto;

namespace {

constexpr std::string_view site = "app.corvalto.com.br";

struct GuardCase {
    std::string_view address;
    NavigationDecision expected;
};

constexpr auto Allow = NavigationDecision::Allow;
constexpr auto Outside = NavigationDecision::OpenOutside;

constexpr GuardCase guard_cases[] = {
    // The local origin and every other non-web scheme stay in the window.
    { "corvalto://localhost/index.html", Allow },
    { "about:blank", Allow },
    { "data:text/html,<p>hi</p>", Allow },
    { "blob:https://evil.example/7d1c", Allow },
    { "mailto:someone@evil.example", Allow },
    { "file:///etc/passwd", Allow },
    { "ftp://evil.example/file", Allow },
    // The site, whatever its path, query, port, user information or scheme.
    { "https://app.corvalto.com.br/entrar", Allow },
    { "https://app.corvalto.com.br", Allow },
    { "https://app.corvalto.com.br:8443/a/b?c=d#e", Allow },
    { "http://app.corvalto.com.br/plain", Allow },
    { "https://user:secret@app.corvalto.com.br/", Allow },
    { "https://evil.example@app.corvalto.com.br/", Allow },
    { "HTTPS://APP.CORVALTO.COM.BR/", Allow },
    { "https://app.corvalto.com.br:443/", Allow },
    { "http://app.corvalto.com.br:80/", Allow },
    // The shell's local host name.
    { "https://corvalto.localhost/index.html", Allow },
    { "http://corvalto.localhost/", Allow },
    // Everything else goes to the browser: equality is exact.
    { "https://www.app.corvalto.com.br/", Outside },
    { "https://app.corvalto.com.br./", Outside },
    { "https://app.corvalto.com.br.evil.example/", Outside },
    { "https://app.corvalto.com.br@evil.example/", Outside },
    { "https://evil.example\\@app.corvalto.com.br/", Outside },
    { "https://evil.example/?next=https://app.corvalto.com.br/", Outside },
    { "https://evil.example/#app.corvalto.com.br", Outside },
    { "https://corvalto.com.br/", Outside },
    { "https://localhost/", Outside },
    { "https://127.0.0.1/", Outside },
    { "https://[::1]:8443/", Outside },
    { "http://[2001:db8::1]/", Outside },
    { "https:///nohost", Outside },
    { "https://app%2Ecorvalto.com.br/", Outside },
    { "https://app.corvalto.com.br.:443/", Outside },
    { "https://user@[::1]:443/", Outside },
    { "https://[::1", Outside },
    { "https://[::1]app.corvalto.com.br/", Outside },
};

TEST(NavigationGuard, DecisionTable)
{
    for (auto const& c : guard_cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(decide_navigation(parse_navigation_address(c.address), site), c.expected);
    }
}

TEST(NavigationGuard, ReadsSchemeAndHost)
{
    struct Case {
        std::string_view address, scheme;
        std::optional<std::string> host;
    } const cases[] = {
        { "https://User@App.Example:443/x", "https", "app.example" },
        { "http://[::1]:80/", "http", "[::1]" },
        { "about:blank", "about", std::nullopt },
        { "file:///tmp/x", "file", std::nullopt },
        { "no-scheme-here", "", std::nullopt },
        { "HTTPS://User:Pw@[2001:DB8::1]:8443/x", "https", "[2001:db8::1]" },
        { "https://App.Example.:443/", "https", "app.example." },
        { "https://a%2Eb.example/", "https", "a%2eb.example" },
        { "http://host?x=@evil.example", "http", "host" },
        { "https://[::1", "https", "[::1" },
        { "https://:443/", "https", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        auto parsed = parse_navigation_address(c.address);
        EXPECT_EQ(parsed.scheme, c.scheme);
        EXPECT_EQ(parsed.host, c.host);
    }
}

struct RecordingOpener final : shell::SystemOpener {
    void open(std::string const& address) override { opened.push_back(address); }
    std::vector<std::string> opened;
};

TEST(NavigationGuard, OpensRefusedAddressesOutsideOncePerNavigation)
{
    RecordingOpener opener;
    NavigationGuard guard(std::string(site), opener);

    EXPECT_TRUE(guard("https://app.corvalto.com.br/entrar"));
    EXPECT_TRUE(guard("corvalto://localhost/index.html"));
    EXPECT_TRUE(guard("mailto:a@b.example"));
    EXPECT_TRUE(opener.opened.empty());

    std::string outside = "https://evil.example/path?q=1 2&x=';rm -rf /'#frag";
    EXPECT_FALSE(guard(outside));
    EXPECT_FALSE(guard(outside));
    EXPECT_EQ(opener.opened, (std::vector<std::string> { outside, outside }));
}

}
