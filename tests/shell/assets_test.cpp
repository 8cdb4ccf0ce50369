#include "shell/assets.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <vector>

namespace corvalto {
// The start page of the corvalto-localhost build, embedded for this test.
std::span<shell::EmbeddedAsset const> test_assets();
}

using namespace corvalto::shell;
using corvalto::test_assets;

namespace {

constexpr uint8_t none[] = { 0 };

EmbeddedAsset asset(std::string_view key)
{
    return { key, { none, 1 }, 1 };
}

TEST(Assets, PathFallbacks)
{
    EmbeddedAsset const table[] = {
        asset("/index.html"),
        asset("/about.html"),
        asset("/docs/index.html"),
        asset("/app.js"),
        asset("/app.js.html"),
    };
    struct Case {
        std::string_view path, expected;
    } const cases[] = {
        { "/index.html", "/index.html" },
        { "index.html", "/index.html" },
        { "/", "/index.html" },
        { "", "/index.html" },
        { "/about", "/about.html" },
        { "/about.html", "/about.html" },
        { "/docs", "/docs/index.html" },
        { "/docs/", "/docs/index.html" },
        { "/app.js", "/app.js" }, // the exact path wins over path + ".html"
        { "/missing", "/index.html" },
        { "/deep/missing/page", "/index.html" },
        { "/about/", "/index.html" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const* found = find_asset(table, c.path);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->key, c.expected);
    }

    EmbeddedAsset const without_index[] = { asset("/about.html") };
    EXPECT_EQ(find_asset(without_index, "/missing"), nullptr);
    EXPECT_EQ(find_asset(without_index, "/about")->key, "/about.html");
    EXPECT_EQ(find_asset({}, "/"), nullptr);
}

TEST(Assets, EmbeddedStartPageDecompressesToTheBuiltPage)
{
    auto table = test_assets();
    ASSERT_EQ(table.size(), 1u);
    auto const* page = find_asset(table, "/");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->key, "/index.html");
    EXPECT_LT(page->brotli.size(), page->size / 2);

    std::ifstream file(CORVALTO_BINARY_DIR "/program-data/corvalto-localhost/dist/index.html", std::ios::binary);
    std::string original(std::istreambuf_iterator<char>(file), {});
    auto content = decompress(*page);
    ASSERT_TRUE(content) << content.error().message;
    EXPECT_EQ(*content, original);
    EXPECT_NE(content->find("const SITE = \"https://localhost\";"), std::string::npos);
    EXPECT_NE(content->find("Conectando\u2026"), std::string::npos);
    EXPECT_EQ(content_type(page->key), "text/html");
}

TEST(Assets, DamagedDataIsAnError)
{
    auto const& page = test_assets()[0];
    std::vector<uint8_t> damaged(page.brotli.begin(), page.brotli.end());
    damaged.resize(damaged.size() / 2);
    auto truncated = decompress(EmbeddedAsset { page.key, damaged, page.size });
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().message, "the embedded asset /index.html could not be decompressed");

    // A size that does not match what the data holds is damage too.
    EXPECT_FALSE(decompress(EmbeddedAsset { page.key, page.brotli, page.size + 1 }));
}

}
