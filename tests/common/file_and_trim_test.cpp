#include "test_support.h"

#include <cerrno>
#include <corvalto/ascii.h>
#include <corvalto/file.h>
#include <fcntl.h>
#include <unistd.h>

using namespace corvalto;

TEST(ReadFile, WholeFileUpToTheBound)
{
    test::ScratchDir dir;
    // Larger than one read of the reader's buffer.
    std::string const big(200 * 1024 + 7, 'x');
    struct Case {
        std::string content;
        size_t max_bytes;
        std::string expected;
    } const cases[] = {
        { "", 16, "" },
        { "short", 16, "short" },
        { "exactly16bytes!!", 16, "exactly16bytes!!" },
        { "one byte more...!", 16, "one byte more..." },
        { "anything", 0, "" },
        { big, big.size(), big },
        { big, big.size() - 1, big.substr(0, big.size() - 1) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20) + " / " + std::to_string(c.max_bytes));
        auto const path = dir.path() / "file";
        test::write_file(path, c.content);
        auto const text = read_file(path, c.max_bytes);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, c.expected);
    }
}

TEST(ReadFile, FailuresAreTheSystemsText)
{
    test::ScratchDir dir;
    auto const missing = read_file(dir.path() / "missing", 16);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_error_text(ENOENT));
    auto const folder = read_file(dir.path(), 16);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, os_error_text(EISDIR));
}

TEST(ReadFile, AnOpenFileFromWhereItStands)
{
    test::ScratchDir dir;
    test::write_file(dir.path() / "file", "header:body");
    int const fd = ::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    auto const text = read_all(fd, 64);
    ::close(fd);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "body");
}

TEST(Trim, RemovesTheGivenBlanksAtBothEndsOnly)
{
    struct Case {
        std::string_view text, blanks, expected;
    } const cases[] = {
        { "  a b  ", " ", "a b" },
        { "\t\r\n value \r\n", " \t\r\n", "value" },
        { "\f\vname\v\f", " \t\n\r\f\v", "name" },
        { "\fname", " \t", "\fname" },
        { "   ", " ", "" },
        { "", " ", "" },
        { "x", " ", "x" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim(c.text, c.blanks), c.expected);
    }
    EXPECT_EQ(trim(" \t\n\r\f\v both \v"), "both");
}
