/*
 * Checks the parser of the updater's configuration, the lookup of the installed bundle and the
 * parser of the settings document. The settings parser hands the updater section on as plain JSON,
 * and the updater's parser turns that into typed options; both report a failure as a message in
 * the result. Many cases take a small valid document and change one member, so that a refusal can
 * be traced to that change. Some tests read the settings compiled into the program instead.
 */
#include "updater/config/config.h"

#include <corvalto/settings.h>
#include <gtest/gtest.h>

using namespace corvalto::updater;
using nlohmann::json;

namespace {

json section()
{
    // The JSON library makes a braced list an object only if each element is a pair that starts
    // with a string. The lone address therefore becomes a list of one, while `windows` becomes an
    // object.
    return {
        { "endpoints", { "https://app.corvalto.com.br/desktop/latest-mac.json" } },
        { "pubkey", "cHVia2V5" },
        { "windows", { { "installMode", "passive" } } },
    };
}

// Works on its own copy, so the caller's value is unchanged. A key that exists is replaced, and
// one that does not is added. `object` must be a JSON object or null, because the library throws
// on other kinds.
json with(json object, std::string const& key, json value)
{
    object[key] = std::move(value);
    return object;
}

}

TEST(UpdaterConfig, ReadsTheCompiledInSection)
{
    auto settings = corvalto::compiled_settings();
    ASSERT_TRUE(settings) << settings.error().message;
    auto config = parse_updater_config(settings->updater_section);
    ASSERT_TRUE(config) << config.error().message;
    ASSERT_EQ(config->endpoints.size(), 1u);
    // The address is put together from the settings' own site host, so the two places in the
    // compiled settings must name the same host.
    EXPECT_EQ(config->endpoints[0], "https://" + settings->site_host + "/desktop/latest-mac.json");
    EXPECT_EQ(config->pubkey.size(), 152u);
    // Both options are expected to be off in the compiled settings, so switching one on there
    // means changing this test too.
    EXPECT_EQ(config->allow_downgrades, AllowDowngrades::No);
    EXPECT_EQ(config->require_signed_version, RequireSignedVersion::No);
}

TEST(UpdaterConfig, ReadsOptionsAndKeepsEndpointOrder)
{
    json input = with(section(), "endpoints", { "https://a.example/one.json", "https://b.example/{{current_version}}" });
    input["allowDowngrades"] = true;
    input["requireSignedVersion"] = true;
    // A member the parser does not know must be ignored, not refused.
    input["unknown"] = 1;
    auto config = parse_updater_config(input);
    ASSERT_TRUE(config) << config.error().message;
    // The placeholder is still in the text at this point: parsing leaves it alone, and it is
    // filled in when the check builds its request.
    EXPECT_EQ(config->endpoints, (std::vector<std::string> { "https://a.example/one.json", "https://b.example/{{current_version}}" }));
    EXPECT_EQ(config->pubkey, "cHVia2V5");
    EXPECT_EQ(config->allow_downgrades, AllowDowngrades::Yes);
    EXPECT_EQ(config->require_signed_version, RequireSignedVersion::Yes);
}

// Endpoints are read as the manifest's download addresses are: a byte a URL
// cannot hold (a space) is percent-encoded rather than refused, and the scheme
// is compared as the URL parser gives it back. The text is kept as written.
TEST(UpdaterConfig, ReadsEndpointsAsTheUrlParserDoes)
{
    for (std::string_view endpoint : { "https://a.example/latest mac.json", "HTTPS://A.EXAMPLE/latest.json", "https://a.example:8443/x?v={{current_version}}" }) {
        SCOPED_TRACE(endpoint);
        auto config = parse_updater_config(with(section(), "endpoints", { endpoint }));
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(config->endpoints, std::vector<std::string> { std::string(endpoint) });
    }
    // A tab is refused where a space is not. The message quotes the endpoint as written, tab
    // included, and ends with the URL parser's reason.
    auto refused = parse_updater_config(with(section(), "endpoints", { "https://a.example/a\tb" }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The updater endpoint https://a.example/a\tb is not a valid URL: Bad path");
}

TEST(UpdaterConfig, AcceptsAnEmptyEndpointList)
{
    // An empty list and a missing `endpoints` member are treated alike. Only Updater::create
    // insists on at least one endpoint.
    for (auto const& input : { with(section(), "endpoints", json::array()), json { { "pubkey", "k" } } }) {
        SCOPED_TRACE(input.dump());
        auto config = parse_updater_config(input);
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_TRUE(config->endpoints.empty());
    }
}

TEST(UpdaterConfig, RefusesInsecureOrMalformedSections)
{
    std::string const insecure = "The configured updater endpoint must use a secure protocol like `https`.";
    struct Case {
        std::string_view label;
        json input;
        // Left empty where the wording is open. The message must then still contain some text and
        // must differ from the one about insecure protocols, so that a malformed section is not
        // reported as an insecure one.
        std::optional<std::string> message;
    };
    // The ftp row puts a good address first, which shows that the addresses after the first are
    // checked too. `pubkey` is required, and the two switches take only real booleans: neither
    // "yes" nor 1 will do.
    Case const cases[] = {
        { "http endpoint", with(section(), "endpoints", { "http://app.corvalto.com.br/desktop/latest-mac.json" }), insecure },
        { "second endpoint ftp", with(section(), "endpoints", { "https://a.example/x", "ftp://a.example/x" }), insecure },
        { "file endpoint", with(section(), "endpoints", { "file:///tmp/latest.json" }), insecure },
        { "not a URL", with(section(), "endpoints", { "latest-mac.json" }), std::nullopt },
        { "endpoint not text", with(section(), "endpoints", { 1 }), std::nullopt },
        { "endpoints not a list", with(section(), "endpoints", "https://a.example/x"), std::nullopt },
        { "pubkey missing", json { { "endpoints", json::array() } }, std::nullopt },
        { "pubkey not text", with(section(), "pubkey", 1), std::nullopt },
        { "windows not an object", with(section(), "windows", "passive"), std::nullopt },
        { "allowDowngrades not a boolean", with(section(), "allowDowngrades", "yes"), std::nullopt },
        { "requireSignedVersion not a boolean", with(section(), "requireSignedVersion", 1), std::nullopt },
        { "section not an object", json::array(), std::nullopt },
        { "section null", json(), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto config = parse_updater_config(c.input);
        ASSERT_FALSE(config);
        if (c.message)
            EXPECT_EQ(config.error().message, *c.message);
        else
            EXPECT_NE(config.error().message, insecure);
        EXPECT_FALSE(config.error().message.empty());
    }
}

// Generated at build time by updater-settings-check: what a program is told
// at start about its updater section, in the updater's own words.
namespace corvalto {
// An empty optional means the section was accepted; otherwise it holds the message.
std::optional<std::string_view> compiled_settings_failure();
std::optional<std::string_view> insecure_settings_failure();
}

TEST(UpdaterConfig, ReadAtBuildTimeAsTheUpdaterReadsIt)
{
    EXPECT_EQ(corvalto::compiled_settings_failure(), std::nullopt);
    // The same sentence the parser gives for an http endpoint in the test above, so the wording at
    // build time and at run time cannot drift apart unnoticed.
    EXPECT_EQ(corvalto::insecure_settings_failure(),
        std::optional<std::string_view>("The configured updater endpoint must use a secure protocol like `https`."));
}

TEST(UpdaterConfig, FindsTheInstalledBundle)
{
    struct Case {
        std::string_view executable;
        // Empty where no bundle can be found and the lookup must fail.
        std::optional<std::string_view> bundle;
    };
    // The rows fit one rule: take the program's directory and, if its text contains
    // `Contents/MacOS`, go up two levels. /Applications/Corvalto.app/Contents/MacOS thus gives
    // /Applications/Corvalto.app, and /x/Contents/MacOSX/bin gives /x/Contents because `MacOSX`
    // contains the text as well. Other directories are returned unchanged. "/" and the empty path
    // name no program in a directory, so they fail.
    Case const cases[] = {
        { "/Applications/Corvalto.app/Contents/MacOS/corvalto", "/Applications/Corvalto.app" },
        { "/Users/ana/Applications/Corvalto 2.app/Contents/MacOS/corvalto", "/Users/ana/Applications/Corvalto 2.app" },
        { "/Contents/MacOS/corvalto", "/" },
        // The rule is about the text of the directory's path.
        { "/x/Contents/MacOSX/bin/corvalto", "/x/Contents" },
        { "/opt/corvalto/corvalto", "/opt/corvalto" },
        { "/usr/local/bin/corvalto", "/usr/local/bin" },
        { "/corvalto", "/" },
        { "/", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.executable);
        auto bundle = installed_bundle_path(c.executable);
        if (c.bundle) {
            ASSERT_TRUE(bundle) << bundle.error().message;
            // Both sides are normalised first, so doubled separators or `.` components make no
            // difference.
            EXPECT_EQ(bundle->lexically_normal(), std::filesystem::path(*c.bundle).lexically_normal());
        } else {
            ASSERT_FALSE(bundle);
            EXPECT_EQ(bundle.error().message, "Failed to determine updater package extract path.");
        }
    }
}

namespace {

// Holds the optional members as well as the required ones, so a test can remove or replace one and
// leave the rest valid. Each call builds a new document.
json settings_document()
{
    return {
        { "productName", "Corvalto" },
        { "version", "1.0.3" },
        { "identifier", "br.com.corvalto.desktop" },
        { "packageName", "corvalto" },
        { "description", "Corvalto para Windows e macOS" },
        { "authors", { "Ana" } },
        { "siteHost", "app.corvalto.com.br" },
        { "packageManaged", true },
        { "bundle", { { "icons", { "icons/32x32.png" } } } },
        { "plugins", { { "updater", section() } } },
    };
}

}

TEST(Settings, ReadsTheDocument)
{
    auto settings = corvalto::parse_settings(settings_document().dump());
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->product_name, "Corvalto");
    EXPECT_EQ(settings->version_text, "1.0.3");
    EXPECT_EQ(settings->identifier, "br.com.corvalto.desktop");
    EXPECT_EQ(settings->package_name, "corvalto");
    EXPECT_EQ(settings->description, "Corvalto para Windows e macOS");
    EXPECT_EQ(settings->authors, std::vector<std::string> { "Ana" });
    EXPECT_EQ(settings->site_host, "app.corvalto.com.br");
    EXPECT_TRUE(settings->package_managed);
    // The section must come out exactly as it went in. The settings parser does not judge its
    // contents; that is left to parse_updater_config.
    EXPECT_EQ(settings->updater_section, section());

    // The optional parts may be absent.
    json bare = settings_document();
    // These four may be missing without an error. The expectations below give the values that
    // stand in for them: no authors, not package managed, and a null updater section.
    bare.erase("authors");
    bare.erase("bundle");
    bare.erase("plugins");
    bare.erase("packageManaged");
    auto without = corvalto::parse_settings(bare.dump());
    ASSERT_TRUE(without) << without.error().message;
    EXPECT_TRUE(without->authors.empty());
    EXPECT_FALSE(without->package_managed);
    // parse_updater_config refuses a null section, so settings without one still load but cannot
    // configure an updater.
    EXPECT_TRUE(without->updater_section.is_null());
}

// A document of the wrong shape is refused with a message, never an exception.
TEST(Settings, RefusesDocumentsOfTheWrongShape)
{
    struct Case {
        std::string_view label;
        std::string document;
        std::string_view message;
    };
    // Replaces one member of a valid document, so the expected message can only come from that
    // member. The result is text because that is what parse_settings reads.
    auto changed = [](std::string const& key, json value) {
        auto document = settings_document();
        document[key] = std::move(value);
        return document.dump();
    };
    // A required text that is missing and one of the wrong type give the same message, as the
    // `productName` and `siteHost` rows show. `plugins` may be left out, but if present it must be
    // an object, and null is not accepted in its place. One wrong element is enough to refuse the
    // whole `authors` list.
    Case const cases[] = {
        { "not JSON", "{", "settings: the settings document is not a JSON object" },
        { "a list", "[]", "settings: the settings document is not a JSON object" },
        { "no productName", json { { "version", "1" } }.dump(), "settings: missing text member `productName`" },
        { "siteHost a number", changed("siteHost", 1), "settings: missing text member `siteHost`" },
        { "authors a text", changed("authors", "Ana"), "settings: the member `authors` is not a list of texts" },
        { "an author a number", changed("authors", { "Ana", 2 }), "settings: the member `authors` is not a list of texts" },
        { "plugins a list", changed("plugins", json::array()), "settings: the member `plugins` is not a JSON object" },
        { "plugins null", changed("plugins", nullptr), "settings: the member `plugins` is not a JSON object" },
        { "packageManaged a text", changed("packageManaged", "yes"), "settings: the member `packageManaged` is not true or false" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto settings = corvalto::parse_settings(c.document);
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().message, c.message);
    }
}
