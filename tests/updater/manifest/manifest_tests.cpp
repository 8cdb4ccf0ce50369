/*
 * Feeds hand-built JSON values to parse_release_manifest and checks either the fields it returns
 * or the exact text of the error it stops at. An accepted manifest then goes to select_platform,
 * which reduces it to one url and signature pair. Two base documents, one with a platforms map and
 * one with a top-level url and signature, are valid as they stand; cases derive their input from
 * them by adding, replacing or removing a key, so the change explains the outcome. The tests share
 * no state and may run in any order.
 */
#include "updater/manifest/manifest.h"

#include <gtest/gtest.h>

using namespace corvalto::updater;
using nlohmann::json;

namespace {

// Builds one value of the platforms map. Both inner lists are pairs that start with a string,
// which is why the library reads the braces as an object and not as an array.
json entry(std::string_view url, std::string_view signature)
{
    return { { "url", url }, { "signature", signature } };
}

json static_manifest()
{
    // The doubled braces around the platform entry matter. With a single pair, the key and its
    // entry would become a two-element array instead of a map with one key.
    return {
        { "version", "1.0.4" },
        { "notes", "Correções" },
        { "pub_date", "2024-05-06T14:00:00Z" },
        { "platforms", { { "darwin-x86_64-app", entry("https://cdn.example/app.tar.gz", "c2lnLWFwcA==") } } },
    };
}

// Has no platforms key, so select_platform must answer from the top-level url and signature.
json single_release()
{
    return { { "version", "1.0.4" }, { "url", "https://cdn.example/one.tar.gz" }, { "signature", "c2lnLW9uZQ==" } };
}

// Takes the manifest by value, so the caller's document stays unchanged and calls can be nested.
// Indexing inserts a missing key and overwrites a present one, so this both adds and replaces.
// Passing nullptr stores a JSON null, which still leaves the key in the document, unlike without.
json with(json manifest, std::string const& key, json value)
{
    manifest[key] = std::move(value);
    return manifest;
}

// Erasing a key that is not there does nothing and reports nothing, so a misspelt key would leave
// the document as it was.
json without(json manifest, std::string const& key)
{
    manifest.erase(key);
    return manifest;
}

}

TEST(ReleaseManifest, ReadsAStaticManifest)
{
    // The files key is not part of either base document; its presence shows that an unknown key
    // does not make the parser refuse.
    auto manifest = parse_release_manifest(with(static_manifest(), "files", json::array({ 1, 2 })));
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->version.to_string(), "1.0.4");
    EXPECT_EQ(manifest->notes, "Correções");
    ASSERT_TRUE(manifest->pub_date);
    // 2024-05-06T14:00:00Z gives 2024, 5, 6 and 14, with zeros for the rest. The parentheses keep
    // the macro from splitting the braced list at its commas.
    EXPECT_EQ(*manifest->pub_date, (DateTime { 2024, 5, 6, 14, 0, 0, 0, 0 }));
    ASSERT_TRUE(manifest->platforms);
    EXPECT_EQ(manifest->platforms->size(), 1u);
    EXPECT_FALSE(manifest->url);
    EXPECT_FALSE(manifest->signature);
    // This manifest has no top-level url or signature, so the pair can only come from the
    // platforms map.
    auto platform = select_platform(*manifest);
    ASSERT_TRUE(platform) << platform.error().message;
    EXPECT_EQ(*platform, (PlatformEntry { "https://cdn.example/app.tar.gz", "c2lnLWFwcA==" }));
}

TEST(ReleaseManifest, ReadsASingleReleaseManifest)
{
    // A null platforms value must act like a missing one: the optional stays empty and selection
    // falls back to the top-level pair.
    for (auto const& manifest_json : { single_release(), with(single_release(), "platforms", nullptr) }) {
        SCOPED_TRACE(manifest_json.dump());
        auto manifest = parse_release_manifest(manifest_json);
        ASSERT_TRUE(manifest) << manifest.error().message;
        EXPECT_FALSE(manifest->platforms);
        auto platform = select_platform(*manifest);
        ASSERT_TRUE(platform) << platform.error().message;
        EXPECT_EQ(*platform, (PlatformEntry { "https://cdn.example/one.tar.gz", "c2lnLW9uZQ==" }));
    }
}

TEST(ReleaseManifest, VersionAcceptsLeadingVsAndTheNameAlias)
{
    struct Case {
        json manifest;
        std::string_view canonical;
    };
    // Leading v letters are dropped even when repeated, so vvv1.0.4 reads as 1.0.4, while the
    // pre-release and build parts survive the trip through to_string. The last case removes
    // version before it adds name, because a manifest with both is refused as a duplicate.
    Case const cases[] = {
        { with(single_release(), "version", "v1.0.4"), "1.0.4" },
        { with(single_release(), "version", "vvv1.0.4"), "1.0.4" },
        { with(single_release(), "version", "1.0.4-beta.1+7"), "1.0.4-beta.1+7" },
        { with(without(single_release(), "version"), "name", "v2.0.0"), "2.0.0" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.manifest.dump());
        auto manifest = parse_release_manifest(c.manifest);
        ASSERT_TRUE(manifest) << manifest.error().message;
        EXPECT_EQ(manifest->version.to_string(), c.canonical);
    }
}

TEST(ReleaseManifest, NullCountsAsAbsent)
{
    // The base document has real notes and pub_date values, so null has to replace them, while url
    // and signature are added as null. A null version is different: the refusal table below
    // expects a type error for it.
    json manifest_json = with(with(static_manifest(), "notes", nullptr), "pub_date", nullptr);
    manifest_json = with(with(manifest_json, "url", nullptr), "signature", nullptr);
    auto manifest = parse_release_manifest(manifest_json);
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_FALSE(manifest->notes);
    EXPECT_FALSE(manifest->pub_date);
    EXPECT_FALSE(manifest->url);
    EXPECT_FALSE(manifest->signature);
}

TEST(ReleaseManifest, RefusesWithTheFirstProblem)
{
    // A well-formed entry to stand beside a broken one. The platform that would be selected is
    // fine in that case, yet the manifest is refused, so entries for other platforms are checked
    // too.
    json const app_entry = entry("https://cdn.example/app.tar.gz", "sig");
    struct Case {
        std::string_view label;
        json manifest;
        // Compared in full, including how the JSON kind and value are spelled: 5 appears as
        // integer `5`, and 1.5 as floating point `1.5`.
        std::string_view message;
    };
    // Where an input breaks two rules, the order of the checks is the point. A missing version is
    // reported before the bad date "nope", and a missing url before a missing signature. The
    // top-level url and signature are required only without a platforms map, but a top-level url
    // given beside one must still be absolute.
    Case const cases[] = {
        { "both name and version", with(single_release(), "name", "1.0.4"), "duplicate field `version`" },
        { "no version", without(single_release(), "version"), "missing field `version`" },
        { "version null", with(single_release(), "version", nullptr), "invalid type: null, expected a string" },
        { "version number", with(single_release(), "version", 5), "invalid type: integer `5`, expected a string" },
        { "notes number", with(single_release(), "notes", 1.5), "invalid type: floating point `1.5`, expected a string" },
        { "pub_date bool", with(single_release(), "pub_date", true), "invalid type: boolean `true`, expected a string" },
        { "signature list", with(single_release(), "signature", json::array()), "invalid type: sequence, expected a string" },
        { "url object", with(single_release(), "url", json::object()), "invalid type: map, expected a string" },
        { "platforms list", with(single_release(), "platforms", json::array()), "invalid type: sequence, expected a map of platform entries" },
        { "not an object", json::array({ single_release() }), "invalid type: sequence, expected a release manifest object" },
        { "bad pub_date", with(single_release(), "pub_date", "2024-13-01T00:00:00Z"), "invalid value for `pub_date`: month was not in range" },
        { "missing version wins over bad pub_date", with(without(single_release(), "version"), "pub_date", "nope"), "missing field `version`" },
        { "no url", without(single_release(), "url"), "the `url` field was not set on the updater response" },
        { "no signature", without(single_release(), "signature"), "the `signature` field was not set on the updater response" },
        { "no url nor signature", without(without(single_release(), "url"), "signature"), "the `url` field was not set on the updater response" },
        { "relative url", with(single_release(), "url", "one.tar.gz"), "invalid value for `url`: relative URL without a base" },
        { "relative url beside platforms", with(static_manifest(), "url", "/one.tar.gz"), "invalid value for `url`: relative URL without a base" },
        { "entry without url", with(static_manifest(), "platforms", { { "darwin-x86_64-app", { { "signature", "s" } } } }), "missing field `url`" },
        { "entry without signature", with(static_manifest(), "platforms", { { "darwin-x86_64-app", { { "url", "https://a/b" } } } }), "missing field `signature`" },
        { "entry with a relative url", with(static_manifest(), "platforms", { { "darwin-x86_64-app", entry("app.tar.gz", "s") } }), "invalid value for `url`: relative URL without a base" },
        { "entry signature null", with(static_manifest(), "platforms", { { "darwin-x86_64-app", { { "url", "https://a/b" }, { "signature", nullptr } } } }), "invalid type: null, expected a string" },
        { "another platform's entry is broken", with(static_manifest(), "platforms", { { "darwin-x86_64-app", app_entry }, { "linux-x86_64", { { "url", "https://a/b" } } } }), "missing field `signature`" },
        { "entry not an object", with(static_manifest(), "platforms", { { "darwin-x86_64-app", "https://a/b" } }), "invalid type: string \"https://a/b\", expected a platform entry object" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto manifest = parse_release_manifest(c.manifest);
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error().message, c.message);
    }
}

TEST(ReleaseManifest, UnparsableVersionFailsWithTheVersionParsersMessage)
{
    // A version needs three numbers, so 1.0 is refused. Taking the expected text from the version
    // parser itself lets its wording change without breaking this test.
    auto expected = Version::parse("1.0");
    ASSERT_FALSE(expected);
    auto manifest = parse_release_manifest(with(single_release(), "version", "v1.0"));
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, expected.error().message);
}

TEST(ReleaseManifest, AcceptsAbsoluteUrlsOfAnyShape)
{
    for (std::string_view url : { "https://cdn.example/a b.tar.gz", "http://127.0.0.1:8443/p?x=1#f", "HTTPS://CDN.EXAMPLE/x", "file:///tmp/pkg.tar.gz" }) {
        SCOPED_TRACE(url);
        auto manifest = parse_release_manifest(with(single_release(), "url", url));
        ASSERT_TRUE(manifest) << manifest.error().message;
        // The text is kept as given: the space is not escaped and the upper-case scheme and host
        // are not lowered.
        EXPECT_EQ(manifest->url, url);
    }
}

TEST(ReleaseManifest, SelectsThePlatformEntry)
{
    // The signatures double as names, so comparing the signature alone tells which entry was
    // chosen.
    json const app = entry("https://cdn.example/app.tar.gz", "app");
    json const plain = entry("https://cdn.example/plain.tar.gz", "plain");
    json const arm = entry("https://cdn.example/arm.tar.gz", "arm");
    struct Case {
        std::string_view label;
        json platforms;
        // Empty when no entry may be found and select_platform has to fail.
        std::optional<std::string_view> signature;
    };
    // The key ending in -app wins when both are present, and the plain x86_64 key is the fallback.
    // An aarch64 entry is not taken in their place.
    Case const cases[] = {
        { "both keys: the app entry", { { "darwin-x86_64", plain }, { "darwin-x86_64-app", app } }, "app" },
        { "only darwin-x86_64", { { "darwin-x86_64", plain }, { "darwin-aarch64", arm } }, "plain" },
        { "only darwin-aarch64", { { "darwin-aarch64", arm } }, std::nullopt },
        { "empty", json::object(), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The base keeps its own url and signature, so the two failing cases also show that a
        // platforms map, even an empty one, shuts out the top-level pair.
        auto manifest = parse_release_manifest(with(single_release(), "platforms", c.platforms));
        ASSERT_TRUE(manifest) << manifest.error().message;
        auto platform = select_platform(*manifest);
        if (c.signature) {
            ASSERT_TRUE(platform) << platform.error().message;
            EXPECT_EQ(platform->signature, *c.signature);
        } else {
            ASSERT_FALSE(platform);
            EXPECT_EQ(platform.error().message,
                "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in the response `platforms` object");
        }
    }
}
