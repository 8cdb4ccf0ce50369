/*
 * Runs the corvalto-update tool as a separate process against the local HTTPS site and checks its
 * exit status, its output and the files it leaves. offer_release signs the test package and
 * publishes it with its manifest, then returns the options that lead the tool there; run_tool adds
 * them to a command line and captures the result. The tests cover a newer release, no newer
 * release, a signature by another key and a server certificate the tool has no CA for.
 */
#include "site.h"

#include <gtest/gtest.h>

using namespace corvalto;
using nlohmann::json;

namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string err;

    // Drops trailing newlines first, then takes what follows the last one left: "a\nb\n" gives
    // "b". Text without a newline comes back whole, and empty text stays empty.
    std::string last_error_line() const
    {
        auto text = err;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        auto at = text.rfind('\n');
        return at == std::string::npos ? text : text.substr(at + 1);
    }
};

// The arguments reach the shell unquoted, so one string can hold several options, but its values
// must be free of spaces and shell characters. Each run overwrites the same two output files, so
// their text is read into the result at once.
ToolRun run_tool(std::string const& arguments)
{
    auto dir = test::scratch_dir();
    std::string tool = std::string(CORVALTO_BINARY_DIR) + "/tools/corvalto-update";
    int status = test::run_shell(tool + " " + arguments + " >" + (dir / "tool.out").string() + " 2>" + (dir / "tool.err").string());
    return { status, test::read_file(dir / "tool.out"), test::read_file(dir / "tool.err") };
}

// Offers the test package as release 1.0.4, signed by `key`, at
// `folder`/latest-mac.json; gives the options that point the tool there.
std::string offer_release(std::string const& folder, test::SigningKey const& key)
{
    auto& site = test::HttpsSite::instance();
    auto package = test::test_package();
    auto signature = key.sign(package, "timestamp:1\tfile:Corvalto.app.tar.gz\tversion:1.0.4");
    site.route(folder + "/pkg.tar.gz", { { "body_file", package.string() } });
    // The body is itself JSON text, hence the inner dump(). The version carries a leading v here,
    // while the tests expect the tool to print 1.0.4 without it.
    site.route(folder + "/latest-mac.json", { { "body", json { { "version", "v1.0.4" }, { "url", site.url(folder + "/pkg.tar.gz") },
        { "signature", signature } }.dump() } });
    // Starts with a space so that callers can append it straight after a subcommand or another
    // option.
    return " --endpoint " + site.url(folder + "/latest-mac.json") + " --ca-file " + site.ca_file();
}

}

TEST(Tool, CheckAndDownloadEndToEnd)
{
    auto& site = test::HttpsSite::instance();
    auto package = test::test_package();
    test::SigningKey key("tool");
    std::string common = offer_release("/tool", key);

    auto newer = run_tool("check" + common);
    EXPECT_EQ(newer.status, 0) << newer.err;
    EXPECT_EQ(newer.out, "\"1.0.4\"\n");

    // The current version equals the offered one, so there is nothing to install; that counts as
    // success and prints null.
    auto same = run_tool("check --current 1.0.4" + common);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "null\n");

    auto output = test::scratch_dir() / "downloaded.tar.gz";
    auto downloaded = run_tool("download" + common + " --pubkey " + key.pubkey_text() + " --output " + output.string());
    EXPECT_EQ(downloaded.status, 0) << downloaded.err;
    EXPECT_EQ(downloaded.out, "\"1.0.4\"\n");
    // Compares the whole content, so a truncated or altered download fails here.
    EXPECT_EQ(test::read_file(output), test::read_file(package));

    // Verified against the compiled-in key, which did not sign it: no file.
    auto refused_output = test::scratch_dir() / "refused.tar.gz";
    auto refused = run_tool("download" + common + " --output " + refused_output.string());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.last_error_line(), "The signature was created with a different key than the one provided");
    EXPECT_FALSE(std::filesystem::exists(refused_output));
    // Looks for leftovers as well: a file with .refused.tar.gz. in its name would mean that the
    // refused download left a temporary file behind.
    for (auto const& entry : std::filesystem::directory_iterator(test::scratch_dir()))
        EXPECT_EQ(entry.path().filename().string().find(".refused.tar.gz."), std::string::npos) << entry.path();

    // Leaves out --ca-file, so the tool does not know the test CA that the site's certificate
    // comes from and the request has to fail before any manifest is read.
    auto untrusted = run_tool("check --endpoint " + site.url("/tool/latest-mac.json"));
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_EQ(untrusted.last_error_line(), "error sending request for url (" + site.url("/tool/latest-mac.json") + ")");
}

// The whole update as the page's install command runs it, over a scratch
// bundle: installed when the key signed it, the bundle untouched otherwise.
TEST(Tool, UpdateInstallsTheOfferedReleaseOverTheBundle)
{
    test::SigningKey key("tool-update");
    auto bundle = test::scratch_dir() / "update" / "Corvalto.app";
    std::filesystem::create_directories(bundle);
    // A marker that the package does not contain. While it exists the old bundle is still in
    // place; once it is gone, the bundle was replaced as a whole and not merged with the new
    // files.
    test::write_file(bundle / "old-version", "1.0.3");
    std::string common = offer_release("/tool-update", key) + " --bundle " + bundle.string();

    auto same = run_tool("update --current 1.0.4 --pubkey " + key.pubkey_text() + common);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "null\n");
    EXPECT_TRUE(std::filesystem::exists(bundle / "old-version"));

    // Verified against the compiled-in key, which did not sign it.
    auto refused = run_tool("update" + common);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.last_error_line(), "The signature was created with a different key than the one provided");
    EXPECT_TRUE(std::filesystem::exists(bundle / "old-version"));

    auto updated = run_tool("update --pubkey " + key.pubkey_text() + common);
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(updated.out, "\"1.0.4\"\n");
    EXPECT_FALSE(std::filesystem::exists(bundle / "old-version"));
    // test_package() writes exactly 300000 random bytes to this executable, so the size shows that
    // it was unpacked in full.
    EXPECT_EQ(std::filesystem::file_size(bundle / "Contents/MacOS/Corvalto"), 300000u);
}
