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
    { "mailto:someone@evil.example", Allow },
    { "tel:+551140040000", Allow },
    { "ftp://evil.example/file", Allow },
    // Blob addresses of the site's pages and of the local ones.
    { "blob:https://app.corvalto.com.br/7d1c", Allow },
    { "blob:https://app.corvalto.com.br:8443/7d1c", Allow },
    { "blob:corvalto://localhost/7d1c", Allow },
    // Documents of another origin never become the top page, and are never
    // handed to the browser either.
    { "blob:https://evil.example/7d1c", Refuse },
    { "blob:http://app.corvalto.com.br/7d1c", Refuse },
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
    // about: documents: their requests name no initiator.
    { "about:blank", Refuse },
    { "about:srcdoc", Refuse },
    { "about:blank#top", Refuse },
    { "ABOUT:BLANK", Refuse },
    // The site over https, whatever its path, query, port or user information.
    { "https://app.corvalto.com.br/entrar", Allow },
    { "https://app.corvalto.com.br", Allow },
    { "https://app.corvalto.com.br:8443/a/b?c=d#e", Allow },
    { "https://user:secret@app.corvalto.com.br/", Allow },
    { "https://evil.example@app.corvalto.com.br/", Allow },
    { "HTTPS://APP.CORVALTO.COM.BR/", Allow },
    { "https://app.corvalto.com.br:443/", Allow },
    // The site over plain http: what the window could not upgrade.
    { "http://app.corvalto.com.br/plain", Refuse },
    { "http://app.corvalto.com.br:80/", Refuse },
    { "http://app.corvalto.com.br:8080/", Refuse },
    { "http://user@app.corvalto.com.br/", Refuse },
    { "HTTP://APP.CORVALTO.COM.BR/", Refuse },
    // The shell's local host name, which nothing serves.
    { "https://corvalto.invalid/index.html", Refuse },
    { "http://corvalto.invalid/", Refuse },
    { "https://user@corvalto.invalid:8443/", Refuse },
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
    // Mail and telephone addresses too, when no press stands behind them:
    // the engine then fails to show them.
    for (auto address : { "https://app.corvalto.com.br/entrar", "corvalto://localhost/index.html", "mailto:a@b.example",
             "tel:+551140040000", "ftp://evil.example/file", "about:srcdoc", "data:text/html,x",
             "blob:https://evil.example/1" }) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(guard.allow_navigation(load(address)));
        EXPECT_TRUE(guard.allow_navigation(link(address, true)));
    }
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(GuardTest, AddressesNothingServesAreRefusedEverywhereSilently)
{
    for (auto address : { "file:///etc/passwd", "corvalto://evil/x", "corvalto://localhost.evil/index.html",
             "about:blank", "about:blank#x", "about:mozilla", "http://app.corvalto.com.br/x",
             "http://app.corvalto.com.br:8080/x", "https://corvalto.invalid/index.html", "http://corvalto.invalid/" }) {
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
        { "about:blank", false },
        { "about:srcdoc", false },
        { "http://app.corvalto.com.br/entrar", false },
        { "https://corvalto.invalid/index.html", false },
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
    // Links and forms of the window's pages (a Referer, or a form's
    // Origin): judged where they start, nothing reaches the other host.
    EXPECT_FALSE(click(link(outside, true)));
    EXPECT_FALSE(click(link(outside, true)));
    EXPECT_FALSE(click({ "https://evil.example/post", NavigationCause::FormSubmitted, true, "https://app.corvalto.com.br" }));
    EXPECT_FALSE(click(link("https://evil.example/port", true, "https://app.corvalto.com.br:8443/painel")));
    EXPECT_FALSE(click(link("https://evil.example/local", true, "corvalto://localhost/index.html")));
    EXPECT_EQ(opener.opened,
        (std::vector<std::string> { outside, outside, "https://evil.example/post", "https://evil.example/port",
            "https://evil.example/local" }));
}

TEST_F(GuardTest, LinksAndFormsOfUnprovenPagesWaitForTheirResponse)
{
    // A page can leave its Referer and Origin out, or send "null"; a link
    // in a frame made by script names nothing. None of these is the
    // window's own page: in a frame the navigation proceeds and never
    // opens; in the main frame it is refused at its response, and opened
    // for the press that started it.
    for (auto initiator : { "", "null", "about:blank", "about:srcdoc", "data:text/html,x",
             "blob:https://app.corvalto.com.br/1", "https://evil.example/frame", "https://www.app.corvalto.com.br/",
             "http://app.corvalto.com.br/", "https://corvalto.invalid/", "corvalto://evil/", "app.corvalto.com.br" }) {
        SCOPED_TRACE(std::string("initiator ") + initiator);
        opener.opened.clear();
        EXPECT_TRUE(click(link("https://evil.example/frame-link", true, initiator)));
        EXPECT_TRUE(click({ "https://evil.example/frame-form", NavigationCause::FormSubmitted, true, initiator }));
        guard.frame_document("https://evil.example/frame-link");
        guard.frame_document("https://evil.example/frame-form");
        EXPECT_TRUE(opener.opened.empty());

        EXPECT_TRUE(click(link("https://evil.example/top#x", true, initiator)));
        EXPECT_FALSE(guard.allow_main_frame("https://evil.example/top"));
        EXPECT_EQ(opener.opened, (std::vector<std::string> { "https://evil.example/top#x" }));
        now += 3s;
    }
}

TEST_F(GuardTest, MailAndTelephoneLinksTheUserPressedGoToTheDesktop)
{
    // Once per press, nothing without one (a script's click, or a press too
    // long ago), and never as the window's page.
    EXPECT_FALSE(click(link("mailto:contato@corvalto.com.br", true)));
    EXPECT_FALSE(click(link("mailto:contato@corvalto.com.br", true)));
    EXPECT_FALSE(click(load("tel:+551140040000", true)));
    EXPECT_TRUE(guard.allow_navigation(link("mailto:script@evil.example", true)));
    EXPECT_TRUE(click(link("mailto:no-gesture@evil.example", false)));
    guard.user_input();
    now += 3s;
    EXPECT_TRUE(guard.allow_navigation(link("tel:+5500", true)));
    EXPECT_EQ(opener.opened, (std::vector<std::string> { "mailto:contato@corvalto.com.br", "mailto:contato@corvalto.com.br", "tel:+551140040000" }));
}

TEST_F(GuardTest, APressCountsOnlyForTheNavigationItStartedAndOnlyForAWhile)
{
    // A press on a frame's link, the frame's document arrives: the press is
    // spent. The top page's document for the same address then opens only
    // as what the user did not ask for (here, within a second of another
    // launch: not at all).
    EXPECT_TRUE(click(link("https://pay.example/next", true, "https://pay.example/form")));
    guard.frame_document("https://pay.example/next");
    EXPECT_FALSE(guard.allow_main_frame("https://unasked.example/"));
    EXPECT_FALSE(guard.allow_main_frame("https://pay.example/next"));
    // A press whose navigation answers too late counts as none either.
    EXPECT_TRUE(click(load("https://slow.example/", true, "https://pay.example/form")));
    now += 3s;
    EXPECT_FALSE(guard.allow_main_frame("https://unasked.example/again"));
    EXPECT_FALSE(guard.allow_main_frame("https://slow.example/"));
    EXPECT_EQ(opener.opened,
        (std::vector<std::string> { "https://unasked.example/", "https://unasked.example/again" }));
}

TEST_F(GuardTest, WhatTheUserDidNotAskForOpensAtMostOnceASecond)
{
    // Script clicks (no gesture) and gestures with no press behind them.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(guard.allow_navigation(link("https://evil.example/" + std::to_string(i), i % 2 == 0)));
        now += 300ms;
    }
    EXPECT_EQ(opener.opened, (std::vector<std::string> { "https://evil.example/0", "https://evil.example/4", "https://evil.example/8" }));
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
        { "https://app.corvalto.com.br/export.csv", "https://app.corvalto.com.br", true, true },
        { "corvalto://localhost/export.csv", "corvalto://localhost/index.html", true, true },
        { "blob:https://app.corvalto.com.br/1", "", true, true },
        { "https://app.corvalto.com.br/export.csv", "https://app.corvalto.com.br/entrar", false, false },
        { "blob:https://app.corvalto.com.br/1", "", false, false },
        // A page that proves nothing of where it is (it sent no Referer or
        // Origin, or "null"), and a frame of another host, whatever it
        // downloads.
        { "https://app.corvalto.com.br/export.csv", "", true, false },
        { "https://app.corvalto.com.br/export.csv", "null", true, false },
        { "https://app.corvalto.com.br/export.csv", "about:blank", true, false },
        { "corvalto://localhost/export.csv", "", true, false },
        { "https://app.corvalto.com.br/export.csv", "https://evil.example/frame", true, false },
        { "http://app.corvalto.com.br/export.csv", "https://app.corvalto.com.br/entrar", true, false },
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
