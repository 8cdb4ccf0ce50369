/*
 * Checks how an update URL is made in two steps: the version is percent-encoded, then put in place
 * of the endpoint's placeholders.
 */
#include "updater/manifest/endpoint.h"

#include <gtest/gtest.h>

using namespace corvalto::updater;

TEST(Endpoint, PercentEncodesTheVersionValue)
{
    struct Case {
        std::string_view text, encoded;
    };
    // Control bytes, the plus sign and each byte of a non-ASCII character are encoded, while
    // space, ~, !, /, ? and # stay.
    Case const cases[] = {
        { "1.0.3", "1.0.3" },
        { "1.0.4-beta.1", "1.0.4-beta.1" },
        { "1.0.3+2", "1.0.3%2B2" },
        { "a b~!/?#", "a b~!/?#" },
        { std::string_view("\x00\x01\x1f\x7f", 4), "%00%01%1F%7F" },
        { "\xc3\xa9", "%C3%A9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(percent_encode_version(c.text), c.encoded);
    }
}

TEST(Endpoint, ReplacesPlaceholdersInBothForms)
{
    struct Case {
        std::string_view url, replaced;
    };
    // Braces may be plain or written as %7B and %7D. An unknown name, or one closed by a single
    // brace, leaves the text as it was.
    Case const cases[] = {
        { "https://app.corvalto.com.br/desktop/latest-mac.json", "https://app.corvalto.com.br/desktop/latest-mac.json" },
        { "https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D?b={{bundle_type}}&v={{current_version}}",
            "https://h/darwin/x86_64/1.0.3%2B2?b=app&v=1.0.3%2B2" },
        { "https://h/{{target}}-{{arch}}/{{target}}?t={{target}}", "https://h/darwin-x86_64/darwin?t=darwin" },
        { "https://h/%7B%7Bbundle_type%7D%7D%7B%7Bbundle_type%7D%7D", "https://h/appapp" },
        { "https://h/{{unknown}}/%7B%7Bcurrent_version%7D", "https://h/{{unknown}}/%7B%7Bcurrent_version%7D" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(replace_endpoint_placeholders(c.url, percent_encode_version("1.0.3+2")), c.replaced);
    }
}
