#include "shell/policy/access_policy.h"
#include "shell/policy/catalogue.h"
#include "shell/policy/url_pattern.h"
#include "shell/policy/wildcard.h"

#include <algorithm>
#include <clocale>
#include <gtest/gtest.h>

using namespace corvalto::shell::policy;

namespace {

constexpr char const* site = "https://app.corvalto.com.br";

LocalOrigin local_origin()
{
    return { "corvalto", "localhost", { "corvalto" } };
}

AccessPolicy compiled_policy()
{
    auto policy = AccessPolicy::compiled(local_origin());
    EXPECT_TRUE(policy) << policy.error().message;
    return std::move(*policy);
}

}

TEST(Wildcard, MatchesShellStylePatterns)
{
    struct Case {
        char const* pattern;
        char const* text;
        bool expected;
    };
    Case const cases[] = {
        { "main", "main", true },
        { "main", "Main", false },
        { "main", "main2", false },
        { "main", "", false },
        { "", "", true },
        { "*", "", true },
        { "*", "anything at all", true },
        { "m*n", "main", true },
        { "m*n", "mai", false },
        { "*a*b*c*", "xxaxxbxxcxx", true },
        { "*a*b*c", "abcab", false },
        { "ma?n", "main", true },
        { "ma?n", "man", false },
        { "win-[0-9]", "win-7", true },
        { "win-[0-9]", "win-x", false },
        { "win-[!0-9]", "win-x", true },
        { "win-[!0-9]", "win-7", false },
        { "[abc]", "b", true },
        { "[]x]", "]", true },
        { "[!]x]", "]", false },
        { "[a-]", "-", true },
        { "[unclosed", "[unclosed", true },
        { "[unclosed", "u", false },
        // fnmatch refuses an unclosed class that ends in an unfinished range.
        { "[a-", "[a-", false },
        { "a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false },
        // No escapes, no special `/` or leading `.`, bytes rather than characters.
        { "a\\*", "a\\x", true },
        { "*", "a/b", true },
        { "*", ".hidden", true },
        { "[.]", ".", true },
        { "?", "\xc3\xa4", false },
        { "??", "\xc3\xa4", true },
        { "[\xc3\xa4]", "\xc3", true },
        // `^` negates nothing, and there are no named classes.
        { "[^a]", "b", false },
        { "[^a]", "^", false }, // fnmatch would negate: never matches
        { "[[:alpha:]]", "a", false },
        { "[[:alpha:]]", ":]", false }, // fnmatch would name a class: never matches
        { "[[=a=]]", "a", false },
        { "[[.a.]]", "a", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.expected);
    }
    // fnmatch would stop at a NUL byte: a text or pattern holding one never matches.
    using namespace std::string_view_literals;
    EXPECT_FALSE(wildcard_match("main"sv, "main\0x"sv));
    EXPECT_FALSE(wildcard_match("main\0x"sv, "main"sv));
    EXPECT_FALSE(wildcard_match("m*\0x"sv, "main\0x"sv));
}

TEST(Wildcard, MatchesBytesWhateverTheLocale)
{
    // GTK sets the user's locale at start; a UTF-8 one must not make `?`
    // take a whole character or ranges follow its collation.
    std::string const previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_FALSE(wildcard_match("?", "\xc3\xa4"));
    EXPECT_TRUE(wildcard_match("??", "\xc3\xa4"));
    EXPECT_TRUE(wildcard_match("[\xc3\xa4]", "\xc3"));
    EXPECT_FALSE(wildcard_match("[a-z]", "B"));
    std::setlocale(LC_ALL, previous.c_str());
}

TEST(UrlPattern, ConstructorStringYieldsTheStandardsComponents)
{
    auto pattern = UrlPattern::create("https://app.corvalto.com.br/*");
    ASSERT_TRUE(pattern) << pattern.error().message;
    using Part = UrlPattern::Part;
    EXPECT_EQ(pattern->component(Part::Protocol).text(), "https");
    EXPECT_EQ(pattern->component(Part::Username).text(), "*");
    EXPECT_EQ(pattern->component(Part::Password).text(), "*");
    EXPECT_EQ(pattern->component(Part::Hostname).text(), "app.corvalto.com.br");
    EXPECT_EQ(pattern->component(Part::Port).text(), "");
    EXPECT_EQ(pattern->component(Part::Pathname).text(), "/*");
    EXPECT_EQ(pattern->component(Part::Search).text(), "*");
    EXPECT_EQ(pattern->component(Part::Hash).text(), "*");

    auto with_hash = UrlPattern::create("HTTPS://Example.com:443/a#top");
    ASSERT_TRUE(with_hash);
    EXPECT_EQ(with_hash->component(Part::Protocol).text(), "https");
    EXPECT_EQ(with_hash->component(Part::Hostname).text(), "example.com");
    EXPECT_EQ(with_hash->component(Part::Port).text(), "");
    EXPECT_EQ(with_hash->component(Part::Search).text(), "");
    EXPECT_EQ(with_hash->component(Part::Hash).text(), "top");

    for (auto bad : { "app.corvalto.com.br/*", "https://host/:id", "https://host/(a|b)", "https://host/{x}?",
             "https://host/*?", "https:///x", "https://host:8x/" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UrlPattern::create(bad));
    }
}

TEST(UrlPattern, MatchesHttpsPagesOfExactlyTheSiteHost)
{
    auto pattern = UrlPattern::create(std::string(site) + "/*");
    ASSERT_TRUE(pattern);
    struct Case {
        char const* url;
        bool expected;
    };
    Case const cases[] = {
        { "https://app.corvalto.com.br/", true },
        { "https://app.corvalto.com.br", true },
        { "https://app.corvalto.com.br/entrar", true },
        { "https://app.corvalto.com.br/contas/12?mes=3&ano=2024#saldo", true },
        { "https://APP.Corvalto.com.br/entrar", true },
        { "https://app.corvalto.com.br:443/entrar", true },
        { "https://user:secret@app.corvalto.com.br/", true },
        // User information, explicit ports, case, percent-encoding, IPv6.
        { "https://user@app.corvalto.com.br/", true },
        { "HTTPS://app.corvalto.com.br/", true },
        { "https://app.corvalto.com.br:0443/", true },
        { "https://app.corvalto.com.br:/", true },
        { "https://app.corvalto.com.br:secret@evil.example/", false },
        { "https://app.corvalto.com.br:80/", false },
        { "https://app.corvalto.com.br.:443/", false },
        { "https://[::1]/", false },
        { "https://[::1]:443/", false },
        { "https://evil.example\\@app.corvalto.com.br/", false },
        // Forms the engine never hands over, since it serialises every
        // address (no percent-escape in a host, no dot segment, exactly "//"):
        // refused although a WHATWG parser reads them as the site.
        { "https://app%2Ecorvalto.com.br/", false },
        { "https://%61pp.corvalto.com.br/", false },
        { "https://app.corvalto.com.br/a/../../b", false },
        { "https://app.corvalto.com.br/a/%2e%2E/b", false },
        { "https:///app.corvalto.com.br/", false },
        { "https:app.corvalto.com.br/", false },
        { "https:\\\\app.corvalto.com.br/", false },
        { " https://app.corvalto.com.br/", false },
        { "https://app.corvalto.com.br/a b", false },
        { "http://app.corvalto.com.br/entrar", false },
        { "wss://app.corvalto.com.br/", false },
        { "https://app.corvalto.com.br:8443/entrar", false },
        { "https://www.app.corvalto.com.br/", false },
        { "https://evil.app.corvalto.com.br/", false },
        { "https://corvalto.com.br/", false },
        { "https://app.corvalto.com.br.evil.example/", false },
        { "https://app.corvalto.com.br./", false },
        { "https://app.corvalto.com.br@evil.example/", false },
        { "https://evil.example/https://app.corvalto.com.br/", false },
        { "https://evil.example/?https://app.corvalto.com.br/", false },
        { "corvalto://localhost/index.html", false },
        { "about:blank", false },
        { "data:text/html,hi", false },
        { "blob:https://app.corvalto.com.br/5d6c", false },
        { "not a url", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(pattern->matches(c.url), c.expected);
    }
}

TEST(Url, CanonicalisesWhatThePolicyCompares)
{
    struct Case {
        char const* input;
        char const* origin;
        char const* path;
    };
    Case const cases[] = {
        { "HTTPS://Example.COM:443/a/c", "https://example.com", "/a/c" },
        { "http://example.com:8080", "http://example.com:8080", "/" },
        { "http://127.0.0.1/", "http://127.0.0.1", "/" },
        { "corvalto://localhost/index.html", "corvalto://localhost", "/index.html" },
        { "https://example.com/a%20b?c=d#e", "https://example.com", "/a%20b" },
        { "about:srcdoc", "null", "srcdoc" },
        { "https://user:pw@Example.com:8443/", "https://example.com:8443", "/" },
        { "http://[::1]:8080/x", "http://[::1]:8080", "/x" },
        { "https://[2001:DB8::1]:443/", "https://[2001:db8::1]", "/" },
        { "https://example.com./", "https://example.com.", "/" },
        { "corvalto://LocalHost/", "corvalto://LocalHost", "/" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(url->origin(), c.origin);
        EXPECT_EQ(url->path, c.path);
    }
    for (auto bad : { "https://", "https://exa mple.com/", "https://example.com:99999/", "https://b\xc3\xa4r.com/",
             "//example.com/", "1http://x/", "https://[::1/", "https://ex%20ample.com/", "https://user@/",
             // Not serialised: the engine would have resolved, decoded or
             // rewritten these, so they are refused rather than read.
             "HTTPS://Example.COM:443/a/./b/../c", "https:\\\\example.com\\x\\y", "http://0x7f.1/",
             "http://2130706433/", "http://127.0.0.01/", " https://example.com/a b\t", "https://example.com/a\tb",
             // No page of the program is a file: such URLs are refused.
             "file:///etc/passwd", "file://localhost/tmp/x" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_url(bad));
    }
}

TEST(AccessPolicy, ClassifiesCallersByTheirUrl)
{
    auto policy = compiled_policy();
    struct Case {
        char const* url;
        bool local;
    };
    Case const cases[] = {
        { "corvalto://localhost/index.html", true },
        { "CORVALTO://LOCALHOST/", true },
        { "corvalto://localhost/outra/pagina?x=1", true },
        { "corvalto://other/page", true }, // a scheme only the shell serves
        { "https://app.corvalto.com.br/entrar", false },
        { "https://localhost/", false },
        { "http://corvalto.localhost/", false },
        { "about:blank", false },
        { "corvalto://user@localhost:8080/", true },
        { "https://localhost:443/", false },
        { "file:///etc/passwd", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto origin = policy.classify(c.url);
        EXPECT_EQ(std::holds_alternative<LocalPage>(origin), c.local);
        if (auto const* remote = std::get_if<RemotePage>(&origin)) {
            EXPECT_EQ(remote->url, c.url);
        }
    }
}

TEST(AccessPolicy, GrantsFourCommandsToTheMainWindowAndRefusesTheRest)
{
    auto policy = compiled_policy();

    // "" stands for the local origin, anything else is a remote page's URL.
    std::string const local;
    std::string const site_page = "https://app.corvalto.com.br/painel?aba=1";
    std::string const plain_http = "http://app.corvalto.com.br/painel";
    std::string const subdomain = "https://x.app.corvalto.com.br/";
    std::string const other_host = "https://evil.example/";

    struct Case {
        char const* key;
        char const* window;
        std::string page;
        bool granted;
    };
    std::vector<Case> cases;
    for (auto key : { "versao_app", "verificar_atualizacao", "instalar_atualizacao", "plugin:window|start_dragging" }) {
        cases.push_back({ key, "main", local, true });
        cases.push_back({ key, "main", site_page, true });
        cases.push_back({ key, "main", plain_http, false });
        cases.push_back({ key, "main", subdomain, false });
        cases.push_back({ key, "main", other_host, false });
        cases.push_back({ key, "settings", local, false });
        cases.push_back({ key, "Main", site_page, false });
        cases.push_back({ key, "", local, false });
    }
    for (auto key : { "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
             "plugin:updater|download_and_install", "plugin:window|internal_toggle_maximize", "Versao_app",
             "versao_app ", " versao_app", "versao", "versao_app_", "inventado", "", "check", "download_and_install" }) {
        cases.push_back({ key, "main", local, false });
        cases.push_back({ key, "main", site_page, false });
    }
    // Grants come from catalogue permissions only: none but those four is granted.
    std::vector<std::string> catalogue_keys;
    for (auto const* catalogue : { &own_catalogue(), &updater_catalogue(), &window_catalogue() })
        for (auto const& permission : catalogue->permissions)
            catalogue_keys.push_back(permission.command_key);
    for (auto const& key : catalogue_keys) {
        if (std::ranges::any_of(cases, [&](Case const& c) { return c.key == key && c.granted; }))
            continue;
        cases.push_back({ key.c_str(), "main", local, false });
        cases.push_back({ key.c_str(), "main", site_page, false });
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string("`") + c.key + "` in `" + c.window + "` from " + (c.page.empty() ? "local" : c.page));
        PageOrigin origin = LocalPage {};
        if (!c.page.empty())
            origin = RemotePage { c.page };
        auto decision = policy.resolve_access(c.key, c.window, c.window, origin);
        EXPECT_EQ(decision.verdict,
            c.granted ? AccessDecision::Verdict::Granted : AccessDecision::Verdict::Refused);
        if (c.granted) {
            ASSERT_EQ(decision.entries.size(), 1u);
            EXPECT_EQ(decision.entries[0].is_local(), c.page.empty());
        } else {
            EXPECT_TRUE(decision.entries.empty());
        }
    }

    EXPECT_EQ(refusal_text("plugin:updater|check"), "Command plugin:updater|check not allowed by ACL");
    EXPECT_EQ(refusal_text("versao_app "), "Command versao_app  not allowed by ACL");
}

TEST(AccessPolicy, ChannelDataFetchIsNeverChecked)
{
    auto policy = compiled_policy();
    for (auto window : { "main", "other" }) {
        auto decision = policy.resolve_access(channel_data_fetch_key, window, window, RemotePage { "https://evil.example/" });
        EXPECT_EQ(decision.verdict, AccessDecision::Verdict::Exempt);
        EXPECT_TRUE(decision.proceeds());
    }
}

TEST(AccessPolicy, RefusalTableWinsAndWebviewPatternsCount)
{
    auto capability = parse_capability(R"({
        "identifier": "mixed", "windows": ["win-[0-9]"], "webviews": ["panel-*"], "local": true,
        "remote": {"urls": ["https://site.example/app/*"]},
        "permissions": ["allow-versao-app", "allow-verificar-atualizacao", "updater:allow-check"]})");
    ASSERT_TRUE(capability) << capability.error().message;
    auto deny = parse_capability(R"({"identifier": "deny", "windows": ["*"], "local": false,
        "remote": {"urls": ["https://site.example/app/private/*"]}, "permissions": ["deny-versao-app"]})");
    ASSERT_TRUE(deny);
    auto policy = AccessPolicy::create({ *capability, *deny }, local_origin());
    ASSERT_TRUE(policy) << policy.error().message;

    using Verdict = AccessDecision::Verdict;
    RemotePage const app_page { "https://site.example/app/home" };
    RemotePage const private_page { "https://site.example/app/private/x" };
    RemotePage const outside { "https://site.example/other" };
    EXPECT_EQ(policy->resolve_access("versao_app", "win-3", "x", app_page).verdict, Verdict::Granted);
    EXPECT_EQ(policy->resolve_access("versao_app", "other", "panel-left", app_page).verdict, Verdict::Granted);
    EXPECT_EQ(policy->resolve_access("versao_app", "other", "x", app_page).verdict, Verdict::Refused);
    EXPECT_EQ(policy->resolve_access("versao_app", "win-3", "x", outside).verdict, Verdict::Refused);
    // Refused for the private pages although a grant matches them too.
    EXPECT_EQ(policy->resolve_access("versao_app", "win-3", "x", private_page).verdict, Verdict::Refused);
    EXPECT_EQ(policy->resolve_access("verificar_atualizacao", "win-3", "x", private_page).verdict, Verdict::Granted);
    EXPECT_EQ(policy->resolve_access("plugin:updater|check", "win-3", "x", LocalPage {}).verdict, Verdict::Granted);

    for (auto bad : { R"({"identifier": "x", "permissions": ["allow-nothing"]})",
             R"({"identifier": "x", "remote": {"urls": ["https://host/:id"]}, "permissions": ["allow-versao-app"]})" }) {
        SCOPED_TRACE(bad);
        auto parsed = parse_capability(bad);
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(AccessPolicy::create({ *parsed }, local_origin()));
    }
    EXPECT_FALSE(parse_capability("[]"));
    EXPECT_FALSE(parse_capability(R"({"identifier": "x", "windows": "main"})"));
}

TEST(Catalogue, NamesEveryPermission)
{
    std::vector<std::string> own;
    for (auto const& p : own_catalogue().permissions)
        own.push_back(p.identifier);
    EXPECT_EQ(own, (std::vector<std::string> { "allow-versao-app", "deny-versao-app", "allow-verificar-atualizacao", "deny-verificar-atualizacao", "allow-instalar-atualizacao", "deny-instalar-atualizacao" }));
    EXPECT_TRUE(own_catalogue().default_set.empty());

    EXPECT_EQ(updater_catalogue().default_set,
        (std::vector<std::string> { "allow-check", "allow-download", "allow-install", "allow-download-and-install" }));
    EXPECT_EQ(updater_catalogue().permissions.size(), 8u);

    auto dragging = find_permission("core:window:allow-start-dragging");
    ASSERT_TRUE(dragging);
    EXPECT_EQ(dragging->command_key, "plugin:window|start_dragging");
    auto check = find_permission("updater:deny-check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->command_key, "plugin:updater|check");
    EXPECT_EQ(check->effect, Effect::Deny);
    EXPECT_FALSE(find_permission("allow-check"));
    EXPECT_FALSE(find_permission("core:window:allow-close"));
}

TEST(CallerUrl, TrustsOnlyAFrameWhoseOriginIsItsUrls)
{
    std::string const view_uri = "https://app.corvalto.com.br/painel";
    struct Case {
        CallerFrame frame;
        bool trusted;
    };
    Case const cases[] = {
        { { "https://app.corvalto.com.br", view_uri, true }, true },
        { { "https://app.corvalto.com.br", "https://app.corvalto.com.br/frame", false }, true },
        { { "corvalto://localhost", "corvalto://localhost/index.html", false }, true },
        // A sandboxed frame of the site keeps the site's URL but an opaque origin.
        { { "null", "https://app.corvalto.com.br/frame", false }, false },
        { { "", "https://app.corvalto.com.br/frame", false }, false },
        { { "https://evil.example", "https://app.corvalto.com.br/frame", false }, false },
        { { "https://app.corvalto.com.br", "about:srcdoc", false }, false },
        { { "https://app.corvalto.com.br:8443", "https://app.corvalto.com.br/", false }, false },
        // The URL's origin leaves out user information and a default port, and ignores case.
        { { "https://app.corvalto.com.br", "https://user:pw@app.corvalto.com.br/frame", false }, true },
        { { "https://app.corvalto.com.br", "HTTPS://APP.corvalto.com.br/frame", false }, true },
        { { "https://app.corvalto.com.br", "https://app.corvalto.com.br:443/frame", false }, true },
        { { "https://[::1]:8443", "https://[::1]:8443/frame", false }, true },
        { { "https://app.corvalto.com.br", "https://app%2Ecorvalto.com.br/frame", false }, false }, // never serialised
        { { "https://app.corvalto.com.br", "https://app.corvalto.com.br./frame", false }, false },
        // The top frame must be the page the web view shows.
        { { "https://app.corvalto.com.br", "https://app.corvalto.com.br/outra", true }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.frame.origin + " " + c.frame.url);
        auto url = caller_url(c.frame, view_uri);
        EXPECT_EQ(url.has_value(), c.trusted);
        if (url) {
            EXPECT_EQ(*url, c.frame.url);
        }
    }
}

TEST(CallerUrl, TopFrameAndViewAreComparedWithoutUserInformation)
{
    // The frame's `location.href` leaves out what the view's URI keeps.
    struct Case {
        std::string frame_url;
        std::string view_uri;
        bool trusted;
    };
    Case const cases[] = {
        { "https://app.corvalto.com.br/painel", "https://user:pw@app.corvalto.com.br/painel", true },
        { "https://app.corvalto.com.br/painel", "https://user@app.corvalto.com.br/painel", true },
        { "https://app.corvalto.com.br/painel", "https://a@b:c@app.corvalto.com.br/painel", true },
        { "https://user:pw@app.corvalto.com.br/painel", "https://app.corvalto.com.br/painel", true },
        { "https://app.corvalto.com.br/painel?x=a@b#c@d", "https://u:p@app.corvalto.com.br/painel?x=a@b#c@d", true },
        // Only the user information is left out of the comparison.
        { "https://app.corvalto.com.br/painel", "https://user:pw@app.corvalto.com.br/outra", false },
        { "https://app.corvalto.com.br/painel", "https://user:pw@app.corvalto.com.br:8443/painel", false },
        { "https://app.corvalto.com.br/painel", "https://user:pw@evil.example/painel", false },
        { "https://app.corvalto.com.br/painel", "https://app.corvalto.com.br/painel?@", false },
        { "https://app.corvalto.com.br/painel", "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.frame_url + " in " + c.view_uri);
        auto url = caller_url({ "https://app.corvalto.com.br", c.frame_url, true }, c.view_uri);
        EXPECT_EQ(url.has_value(), c.trusted);
        if (url) {
            EXPECT_EQ(*url, c.frame_url);
        }
    }
}
