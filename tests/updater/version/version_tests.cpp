#include "updater/version/semver.h"

#include <gtest/gtest.h>

using namespace corvalto::updater;

namespace {

Version v(std::string_view text)
{
    auto version = Version::parse(text);
    EXPECT_TRUE(version) << text << ": " << version.error().message;
    return version.value_or(Version {});
}

}

TEST(Version, ParsesAndWritesCanonicalText)
{
    struct Case {
        std::string_view text;
        uint64_t major, minor, patch;
        std::string_view pre_release, build;
    };
    Case const cases[] = {
        { "1.0.3", 1, 0, 3, "", "" },
        { "0.0.0", 0, 0, 0, "", "" },
        { "2.0.0-beta.1+7", 2, 0, 0, "beta.1", "7" },
        { "1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", "" },
        { "1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", "" },
        { "1.0.0+001.sha.5114f85", 1, 0, 0, "", "001.sha.5114f85" },
        { "1.0.0+-", 1, 0, 0, "", "-" },
        { "18446744073709551615.0.0", UINT64_MAX, 0, 0, "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = Version::parse(c.text);
        ASSERT_TRUE(version) << version.error().message;
        EXPECT_EQ(version->major, c.major);
        EXPECT_EQ(version->minor, c.minor);
        EXPECT_EQ(version->patch, c.patch);
        EXPECT_EQ(version->pre_release, c.pre_release);
        EXPECT_EQ(version->build, c.build);
        EXPECT_EQ(version->to_string(), c.text);
    }
}

TEST(Version, RefusesWhatIsNotStrictSemver)
{
    std::string_view const cases[] = {
        "",
        "1",
        "1.0",
        "1.0.",
        "1.0.0.0",
        "01.0.0",
        "1.01.0",
        "1.0.01",
        "1.0.0-01",
        "1.0.0-",
        "1.0.0+",
        "1.0.0-a..b",
        "1.0.0-a.",
        "1.0.0+a..b",
        "v1.0.0",
        " 1.0.0",
        "1.0.0 ",
        "1.0.0\n",
        "1.0.0-beta_1",
        "1.0.0-\xc3\xa9",
        "-1.0.0",
        "1.0.0+b+c",
        "18446744073709551616.0.0",
        "1.99999999999999999999.0",
        "a.b.c",
        "1..0",
    };
    for (auto text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        auto version = Version::parse(text);
        ASSERT_FALSE(version);
        EXPECT_FALSE(version.error().message.empty());
    }
}

TEST(Version, StripsEveryLeadingV)
{
    EXPECT_EQ(strip_leading_v("vv1.0.4"), "1.0.4");
    EXPECT_EQ(strip_leading_v("v1.0.4"), "1.0.4");
    EXPECT_EQ(strip_leading_v("1.0.4"), "1.0.4");
    EXPECT_EQ(strip_leading_v("V1.0.4"), "V1.0.4");
    EXPECT_EQ(strip_leading_v("1.0.4v"), "1.0.4v");
    EXPECT_EQ(strip_leading_v("vvv"), "");
}

TEST(Version, PrecedenceFollowsSemverOrder)
{
    // Strictly ascending.
    std::string_view const chain[] = {
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",
        "1.0.1",
        "1.1.0",
        "2.0.0",
        "2.1.0",
        "2.1.1",
        "10.0.0",
        "18446744073709551615.0.0",
    };
    for (size_t i = 0; i < std::size(chain); ++i) {
        for (size_t j = 0; j < std::size(chain); ++j) {
            SCOPED_TRACE(std::string(chain[i]) + " vs " + std::string(chain[j]));
            EXPECT_EQ(compare_precedence(v(chain[i]), v(chain[j])), i <=> j);
            EXPECT_EQ(compare_full(v(chain[i]), v(chain[j])), i <=> j);
        }
    }
    // Numbers beyond 64 bits still compare by value; numeric below text.
    EXPECT_EQ(compare_precedence(v("1.0.0-99999999999999999999"), v("1.0.0-9999")), std::strong_ordering::greater);
    EXPECT_EQ(compare_precedence(v("1.0.0-999"), v("1.0.0-a")), std::strong_ordering::less);
    EXPECT_EQ(compare_precedence(v("1.0.0-B"), v("1.0.0-a")), std::strong_ordering::less);
    // Build metadata does not count for precedence.
    EXPECT_EQ(compare_precedence(v("1.0.3+2"), v("1.0.3")), std::strong_ordering::equal);
    EXPECT_EQ(compare_precedence(v("1.0.3+2"), v("1.0.3+a.b")), std::strong_ordering::equal);
}

TEST(Version, BuildMetadataBreaksTies)
{
    struct Case {
        std::string_view lower, higher;
    };
    Case const cases[] = {
        { "1.0.3", "1.0.3+2" }, // none below some
        { "1.0.3+2", "1.0.3+10" }, // numbers by value
        { "1.0.3+1", "1.0.3+01" }, // equal value: more leading zeros higher
        { "1.0.3+01", "1.0.3+001" },
        { "1.0.3+01", "1.0.3+2" }, // value first, then length
        { "1.0.3+9", "1.0.3+a" }, // numeric below text
        { "1.0.3+a", "1.0.3+b" },
        { "1.0.3+1", "1.0.3+1.a" }, // prefix below the longer list
        { "1.0.3+zzz", "1.0.4-alpha" }, // precedence decides before build
        { "1.0.4-beta+99", "1.0.4" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.lower) + " < " + std::string(c.higher));
        EXPECT_EQ(compare_full(v(c.lower), v(c.higher)), std::strong_ordering::less);
        EXPECT_EQ(compare_full(v(c.higher), v(c.lower)), std::strong_ordering::greater);
    }
    EXPECT_EQ(compare_full(v("1.0.3+a.01"), v("1.0.3+a.01")), std::strong_ordering::equal);
}

TEST(Version, DecidesWhetherAReleaseIsAnUpdate)
{
    struct Case {
        std::string_view current, release;
        bool offered, offered_with_downgrades;
    };
    Case const cases[] = {
        { "1.0.3", "1.0.3", false, false },
        { "1.0.3", "1.0.4", true, true },
        { "1.0.3", "1.0.4-beta.1", true, true },
        { "1.0.4", "1.0.4-beta.1", false, true },
        { "1.0.3", "1.0.3+2", true, true },
        { "1.0.3+2", "1.0.3", false, true },
        { "1.0.3+2", "1.0.3+2", false, false },
        { "1.0.3+02", "1.0.3+2", false, true },
        { "1.0.3", "1.0.2", false, true },
        { "1.0.3", "0.9.9", false, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + std::string(c.release));
        EXPECT_EQ(is_update(v(c.current), v(c.release), AllowDowngrades::No), c.offered);
        EXPECT_EQ(is_update(v(c.current), v(c.release), AllowDowngrades::Yes), c.offered_with_downgrades);
    }
}
