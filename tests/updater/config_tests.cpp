#include "updater/config/config.h"

#include <corvalto/settings.h>
#include <gtest/gtest.h>

using namespace corvalto::updater;
using nlohmann::json;

namespace {

json section()
{
    return {
        { "endpoints", { "https://app.corvalto.com.br/desktop/latest-mac.json" } },
        { "pubkey", "cHVia2V5" },
        { "windows", { { "installMode", "passive" } } },
    };
}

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
    EXPECT_EQ(config->endpoints[0], "https://" + settings->site_host + "/desktop/latest-mac.json");
    EXPECT_EQ(config->pubkey.size(), 152u);
    EXPECT_EQ(config->allow_downgrades, AllowDowngrades::No);
    EXPECT_EQ(config->require_signed_version, RequireSignedVersion::No);
}

TEST(UpdaterConfig, ReadsOptionsAndKeepsEndpointOrder)
{
    json input = with(section(), "endpoints", { "https://a.example/one.json", "https://b.example/{{current_version}}" });
    input["allowDowngrades"] = true;
    input["requireSignedVersion"] = true;
    input["unknown"] = 1;
    auto config = parse_updater_config(input);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->endpoints, (std::vector<std::string> { "https://a.example/one.json", "https://b.example/{{current_version}}" }));
    EXPECT_EQ(config->pubkey, "cHVia2V5");
    EXPECT_EQ(config->allow_downgrades, AllowDowngrades::Yes);
    EXPECT_EQ(config->require_signed_version, RequireSignedVersion::Yes);
}

TEST(UpdaterConfig, AcceptsAnEmptyEndpointList)
{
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
        std::optional<std::string> message;
    };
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

TEST(UpdaterConfig, FindsTheInstalledBundle)
{
    struct Case {
        std::string_view executable;
        std::optional<std::string_view> bundle;
    };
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
            EXPECT_EQ(bundle->lexically_normal(), std::filesystem::path(*c.bundle).lexically_normal());
        } else {
            ASSERT_FALSE(bundle);
            EXPECT_EQ(bundle.error().message, "Failed to determine updater package extract path.");
        }
    }
}
