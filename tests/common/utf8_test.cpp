#include <corvalto/utf8.h>
#include <gtest/gtest.h>

// The one UTF-8 reader behind path texts and the minisign file check, at the
// edges of each sequence length.
TEST(Utf8, SequenceLengthsAtTheEdges)
{
    struct Case {
        std::string_view bytes;
        size_t length;
    };
    Case const cases[] = {
        { "", 0 },
        { std::string_view("\0", 1), 1 },
        { "\x7f", 1 },
        { "\x80", 0 }, // a continuation byte cannot lead
        { "\xc1\xbf", 0 }, // overlong two-byte form
        { "\xc2\x80", 2 },
        { "\xdf\xbf", 2 },
        { "\xc2", 0 }, // cut short
        { "\xc2\x7f", 0 },
        { "\xe0\x9f\xbf", 0 }, // overlong three-byte form
        { "\xe0\xa0\x80", 3 },
        { "\xed\x9f\xbf", 3 },
        { "\xed\xa0\x80", 0 }, // a UTF-16 surrogate
        { "\xef\xbf\xbf", 3 },
        { "\xef\xbf", 0 },
        { "\xf0\x8f\xbf\xbf", 0 }, // overlong four-byte form
        { "\xf0\x90\x80\x80", 4 },
        { "\xf4\x8f\xbf\xbf", 4 },
        { "\xf4\x90\x80\x80", 0 }, // above U+10FFFF
        { "\xf5\x80\x80\x80", 0 },
        { "\xf0\x90\x80", 0 },
        { "\xf0\x90\x80\xc0", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(corvalto::utf8_sequence_length(c.bytes), c.length);
        EXPECT_EQ(corvalto::is_utf8(c.bytes), c.length == c.bytes.size());
        EXPECT_EQ(corvalto::is_utf8(std::string("a") + std::string(c.bytes) + "b"), c.length == c.bytes.size());
    }
}
