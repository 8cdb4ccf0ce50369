#include "updater/verify/base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace corvalto::updater;

TEST(Base64, DecodesStandardPaddedText)
{
    struct Case {
        std::string_view text;
        std::string_view bytes;
    };
    Case const cases[] = {
        { "", "" },
        { "QQ==", "A" },
        { "QUI=", "AB" },
        { "QUJD", "ABC" },
        { "QUJDRA==", "ABCD" },
        { "+/+/", "\xfb\xff\xbf" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto bytes = base64_decode(c.text);
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteAndLength)
{
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = uint8_t(i);
    for (size_t length = 0; length <= all.size(); length += 1) {
        SCOPED_TRACE(length);
        std::string text(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(text.data(), text.size(), all.data(), length, sodium_base64_VARIANT_ORIGINAL);
        text.resize(text.find('\0'));
        auto bytes = base64_decode(text);
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(*bytes, std::vector<uint8_t>(all.begin(), all.begin() + ptrdiff_t(length)));
    }
}

// Faults are reported in a fixed order: a foreign symbol first, then a
// symbol count that cannot be, then the padding, then the last symbol's
// unused bits.
TEST(Base64, ReportsTheFirstFaultWithItsPosition)
{
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    Case const cases[] = {
        { "QUJD RA==", "Invalid symbol 32, offset 4." },
        { "QUJD\n", "Invalid symbol 10, offset 4." },
        { "QUJD\r\n", "Invalid symbol 13, offset 4." },
        { "QUJD-A==", "Invalid symbol 45, offset 4." },
        { "QUJD_A==", "Invalid symbol 95, offset 4." },
        { "QQ==QQ==", "Invalid symbol 61, offset 2." },
        { "=QQ=", "Invalid symbol 61, offset 0." },
        { "Q\xc3\xa9=", "Invalid symbol 195, offset 1." },
        { "untrusted comment: x", "Invalid symbol 32, offset 9." },
        { "Q R", "Invalid symbol 32, offset 1." },
        { "Q", "Invalid input length: 1" },
        { "Q===", "Invalid input length: 1" },
        { "QUJDR", "Invalid input length: 5" },
        { "QUJDR===", "Invalid input length: 5" },
        { "QQ", "Invalid padding" },
        { "QQ=", "Invalid padding" },
        { "QQ===", "Invalid padding" },
        { "QUI", "Invalid padding" },
        { "QUI==", "Invalid padding" },
        { "QUJD=", "Invalid padding" },
        { "QUJD====", "Invalid padding" },
        { "=", "Invalid padding" },
        { "====", "Invalid padding" },
        { "QR", "Invalid padding" },
        { "QR==", "Invalid last symbol 82, offset 1." },
        { "QUJ=", "Invalid last symbol 74, offset 2." },
        { "QUJDRB==", "Invalid last symbol 66, offset 5." },
        { "QUJDQUP=", "Invalid last symbol 80, offset 6." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        auto bytes = base64_decode(c.text);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().message, c.message);
    }
}
