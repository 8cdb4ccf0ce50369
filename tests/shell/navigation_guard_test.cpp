#include "src/navigation_guard.h"

#include <chrono>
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
constexpr auto Refuse = NavigationDecision::Refuse;

constexpr GuardCase guard_cases[] = {
    // The local origin and the non-web schemes that carry no document of
    // another origin stay in the window.
    { "corvalto://localhost/index.html", Allow },
    { "CORVALTO://LOCALHOST/index.html", Allow },
    { "about:blank", Allow },
    { "mailto:someone@evil.example", Allow },
    { "ftp://evil.example/file", Allow },
    // Blob addresses of the site's pages and of the local ones.
    { "blob:https://app.corvalto.com.br/7d1c", Allow },
    { "blob:http://app.corvalto.com.br:8080/7d1c", Allow },
    { "blob:corvalto://localhost/7d1c", Allow },
    // Documents of another origin never become the top page, and are never
    // handed to the browser either.
    { "blob:https://evil.example/7d1c", Refuse },
    { "blob:https://www.app.corvalto.com.br/7d1c", Refuse },
    { "blob:null/7d1c", Refuse },
    { "blob:corvalto://evil/7d1c", Refuse },
    { "blob:blob:https://app.corvalto.com.br/7d1c", Refuse },
    { "blob:file:///tmp/x", Refuse },
    { "data:text/html,<p>hi</p>", Refuse },
    { "DATA:text/html,<p>hi</p>", Refuse },
    { "file:///etc/passwd", Refuse },
    { "file://app.corvalto.com.br/etc/passwd", Refuse },
    { "corvalto://evil/x", Refuse },
    { "corvalto://localhost.evil.example/x", Refuse },
    { "corvalto://app.corvalto.com.br/index.html", Refuse },
    { "corvalto:///index.html", Refuse },
    { "corvalto:index.html", Refuse },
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
    // The shell's local host name, which never resolves.
    { "https://corvalto.invalid/index.html", Allow },
    { "http://corvalto.invalid/", Allow },
    // The name it had before resolves to this machine: any program here
    // could answer for it.
    { "https://corvalto.localhost/index.html", Outside },
    { "http://corvalto.localhost/", Outside },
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

using shell::NavigationCause;
using shell::NavigationRequest;
using namespace std::chrono_literals;

// A guard for the site, on a clock the test moves.
struct GuardTest : ::testing::Test {
    RecordingOpener opener;
    std::chrono::steady_clock::time_point now {};
    NavigationGuard guard { std::string(site), opener, [this] { return now; } };

    static NavigationRequest link(std::string address, bool gesture, std::string initiator = "https://app.corvalto.com.br/entrar")
    {
        return { std::move(address), NavigationCause::LinkClicked, gesture, std::move(initiator) };
    }
    static NavigationRequest load(std::string address, bool gesture = false, std::string initiator = {})
    {
        return { std::move(address), NavigationCause::Other, gesture, std::move(initiator) };
    }
    // A click on the page, then what it started.
    bool click(NavigationRequest request)
    {
        guard.user_input();
        return guard.allow_navigation(request);
    }
};

TEST_F(GuardTest, SiteLocalAndOtherSchemesProceedInEveryFrame)
{
    for (auto address : { "https://app.corvalto.com.br/entrar", "http://app.corvalto.com.br/x",
             "corvalto://localhost/index.html", "mailto:a@b.example", "about:blank", "data:text/html,x",
             "blob:https://evil.example/1" }) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(guard.allow_navigation(load(address)));
        EXPECT_TRUE(guard.allow_navigation(link(address, true)));
    }
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(GuardTest, AddressesNothingServesAreRefusedEverywhereSilently)
{
    for (auto address : { "file:///etc/passwd", "corvalto://evil/x", "corvalto://localhost.evil/index.html" }) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(guard.allow_navigation(load(address)));
        EXPECT_FALSE(click(link(address, true)));
        EXPECT_FALSE(guard.allow_main_frame(address));
    }
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(GuardTest, ForeignDocumentsNeverBecomeTheTopPage)
{
    struct Case {
        std::string_view address;
        bool shows;
    } const cases[] = {
        { "https://app.corvalto.com.br/entrar", true },
        { "corvalto://localhost/index.html", true },
        { "blob:https://app.corvalto.com.br/1", true },
        { "blob:https://evil.example/1", false },
        { "data:text/html,<form>", false },
        { "file:///home/user/.bashrc", false },
        { "corvalto://evil/x", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(guard.allow_main_frame(std::string(c.address)), c.shows);
    }
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(GuardTest, ClickedLinksAndFormsOfTheWindowOpenOncePerClick)
{
    std::string outside = "https://evil.example/path?q=1 2&x=';rm -rf /'#frag";
    // A link of the window's page, a form, and a link whose page names no
    // initiator: judged where they start, nothing reaches the other host.
    EXPECT_FALSE(click(link(outside, true)));
    EXPECT_FALSE(click(link(outside, true)));
    EXPECT_FALSE(click({ "https://evil.example/post", NavigationCause::FormSubmitted, true, "https://app.corvalto.com.br" }));
    EXPECT_FALSE(click(link("https://evil.example/no-referrer", true, "")));
    EXPECT_EQ(opener.opened,
        (std::vector<std::string> { outside, outside, "https://evil.example/post", "https://evil.example/no-referrer" }));
}

TEST_F(GuardTest, WhatTheUserDidNotAskForOpensAtMostOnceASecond)
{
    // Script clicks (no gesture) and gestures with no press behind them.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(guard.allow_navigation(link("https://evil.example/" + std::to_string(i), i % 2 == 0)));
        now += 300ms;
    }
    EXPECT_EQ(opener.opened, (std::vector<std::string> { "https://evil.example/0", "https://evil.example/4",
                                 "https://evil.example/8" }));
}

TEST_F(GuardTest, APressStandsForOneNavigationForAShortTime)
{
    guard.user_input();
    now += 3s;
    EXPECT_FALSE(guard.allow_navigation(link("https://evil.example/late", true)));
    EXPECT_FALSE(guard.allow_navigation(link("https://evil.example/late-again", true)));
    guard.user_input();
    EXPECT_FALSE(guard.allow_navigation(link("https://evil.example/now", true)));
    EXPECT_FALSE(guard.allow_navigation(link("https://evil.example/now-again", true)));
    EXPECT_EQ(opener.opened, (std::vector<std::string> { "https://evil.example/late", "https://evil.example/now" }));
}

TEST_F(GuardTest, FramesOfOtherHostsLoadAndNeverOpen)
{
    // Thirty frames, a frame redirected to another host, and what a frame's
    // own page starts: all wait for their response, which is a frame's.
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(guard.allow_navigation(load("https://ads.example/ad?" + std::to_string(i))));
    EXPECT_TRUE(guard.allow_navigation(load("https://ads.example/landing", false, "https://app.corvalto.com.br/entrar")));
    EXPECT_TRUE(click(link("https://pay.example/next", true, "https://pay.example/form")));
    EXPECT_TRUE(click({ "https://pay.example/pay", NavigationCause::FormSubmitted, true, "https://pay.example" }));
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(GuardTest, AForeignTopPageIsRefusedAtItsResponse)
{
    // A frame of another host takes the top page after a click: refused
    // when it would show, and opened for that click, fragment and all.
    EXPECT_TRUE(click(load("https://evil.example/top#x", true, "https://evil.example/frame")));
    EXPECT_FALSE(guard.allow_main_frame("https://evil.example/top"));
    // A script of the site with no click, and a load that failed before
    // its response: at most once a second.
    now += 100ms;
    EXPECT_TRUE(guard.allow_navigation(load("https://elsewhere.example/")));
    EXPECT_FALSE(guard.allow_main_frame("https://elsewhere.example/"));
    now += 1s;
    EXPECT_FALSE(guard.allow_main_frame("https://unresolved.example/"));
    EXPECT_EQ(opener.opened, (std::vector<std::string> { "https://evil.example/top#x", "https://unresolved.example/" }));
}

TEST_F(GuardTest, ALoopAfterOneClickOpensAtMostTwice)
{
    // One click, then forty steps of `top.location = ...` over two seconds,
    // each with the engine's gesture mark and each reaching its response.
    guard.user_input();
    for (int i = 0; i < 40; ++i) {
        auto address = "https://evil.example/" + std::to_string(i);
        EXPECT_TRUE(guard.allow_navigation(load(address, true, "https://evil.example/frame")));
        EXPECT_FALSE(guard.allow_main_frame(address));
        now += 49ms;
    }
    EXPECT_EQ(opener.opened.size(), 2u);
}

TEST_F(GuardTest, DownloadsOnlyOfTheSiteAndAfterAPress)
{
    struct Case {
        std::string_view address, initiator;
        bool pressed, allowed;
    } const cases[] = {
        { "https://app.corvalto.com.br/export.csv", "https://app.corvalto.com.br/entrar", true, true },
        { "blob:https://app.corvalto.com.br/1", "", true, true },
        { "https://app.corvalto.com.br/export.csv", "https://app.corvalto.com.br/entrar", false, false },
        { "blob:https://app.corvalto.com.br/1", "", false, false },
        // A frame of another host, whatever it downloads.
        { "https://app.corvalto.com.br/export.csv", "https://evil.example/frame", true, false },
        { "blob:https://evil.example/1", "", true, false },
        { "https://evil.example/evil.desktop", "https://evil.example/frame", true, false },
        { "data:application/octet-stream,x", "", true, false },
        { "file:///etc/passwd", "", true, false },
        { "corvalto://evil/x", "", true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.pressed ? " pressed" : ""));
        if (c.pressed)
            guard.user_input();
        EXPECT_EQ(guard.allow_download({ std::string(c.address), std::string(c.initiator) }), c.allowed);
        now += 3s; // no press carries over
    }
}

}
