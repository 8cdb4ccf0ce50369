#include "site.h"

#include "updater/http/product.h"
#include "updater/update.h"
#include "updater/updater.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace corvalto;
using namespace corvalto::updater;
using nlohmann::json;

namespace {

std::vector<uint8_t> file_bytes(std::filesystem::path const& path)
{
    auto text = test::read_file(path);
    return { text.begin(), text.end() };
}

ReleaseDescription release_at(std::string const& url, std::string signature, std::string const& pubkey,
    std::string_view version = "1.0.4")
{
    ReleaseDescription release;
    release.current_version = "1.0.3";
    release.version = *Version::parse(version);
    release.download_url = url;
    release.signature = std::move(signature);
    release.options.pubkey = pubkey;
    release.options.extra_ca_file = test::HttpsSite::instance().ca_file();
    return release;
}

// What the observers saw during one download.
struct Observed {
    size_t received = 0;
    size_t pieces = 0;
    std::vector<std::optional<uint64_t>> totals;
    int finished = 0;
    bool progress_after_finish = false;

    ProgressObserver progress()
    {
        return [this](size_t piece, std::optional<uint64_t> total) {
            received += piece;
            ++pieces;
            totals.push_back(total);
            progress_after_finish |= finished > 0;
        };
    }
    FinishObserver finish()
    {
        return [this] { ++finished; };
    }
};

struct Keys {
    test::SigningKey release { "release" };
    test::SigningKey other { "other" };
};

Keys& keys()
{
    static Keys keys;
    return keys;
}

std::string const trusted_comment = "timestamp:1700000000\tfile:Corvalto.app.tar.gz\tversion:1.0.4";

}

// The body arrives in pieces whichever way the server frames it; every piece
// is reported, the total only when a Content-Length announced it, finish
// exactly once, and the verified bytes are the package exactly.
TEST(Download, BodyFramings)
{
    auto& site = test::HttpsSite::instance();
    auto package = test::test_package();
    auto expected = file_bytes(package);
    auto signature = keys().release.sign(package, trusted_comment);

    struct Case {
        std::string mode;
        std::optional<uint64_t> total;
    };
    Case const cases[] = {
        { "length", expected.size() },
        { "chunked", std::nullopt },
        { "close", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = "/download/framing-" + c.mode;
        site.route(path, { { "body_file", package.string() }, { "mode", c.mode }, { "chunk", 50000 } });

        Observed observed;
        auto bytes = download_and_verify(release_at(site.url(path), signature, keys().release.pubkey_text()),
            observed.progress(), observed.finish());
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_TRUE(*bytes == expected);
        EXPECT_EQ(observed.received, expected.size());
        EXPECT_GT(observed.pieces, 1u);
        for (auto const& total : observed.totals)
            EXPECT_EQ(total, c.total);
        EXPECT_EQ(observed.finished, 1);
        EXPECT_FALSE(observed.progress_after_finish);
    }
}

TEST(Download, FailuresReturnNothing)
{
    auto& site = test::HttpsSite::instance();
    auto package = test::test_package();
    auto good = keys().release.sign(package, trusted_comment);
    auto legacy_copy = package.parent_path() / "legacy.tar.gz";
    std::filesystem::copy_file(package, legacy_copy, std::filesystem::copy_options::overwrite_existing);
    auto legacy = keys().release.sign(legacy_copy, "timestamp:1\tversion:v1.0.4", test::Algorithm::Legacy);
    auto by_other_key = keys().other.sign(legacy_copy, trusted_comment);
    auto tampered = package.parent_path() / "tampered.tar.gz";
    auto tampered_bytes = test::read_file(package);
    tampered_bytes[tampered_bytes.size() / 2] ^= 0x01;
    test::write_file(tampered, tampered_bytes);
    auto signed_for_1_0_5 = keys().release.sign(package.parent_path() / "legacy.tar.gz", "timestamp:1\tversion:1.0.5");

    struct Case {
        std::string name;
        json route;
        std::string signature;
        std::optional<std::string> error; // none: accepted
        int finished;
    };
    Case const cases[] = {
        { "404 is refused before the body", { { "status", 404 }, { "body", "missing" } }, good,
            "`Download request failed with status: 404 Not Found`", 0 },
        { "unnamed status", { { "status", 599 }, { "body", "odd" } }, good,
            "`Download request failed with status: 599 <unknown status code>`", 0 },
        { "body cut short", { { "body_file", package.string() }, { "mode", "short" } }, good,
            "request or response body error", 0 },
        { "one byte changed", { { "body_file", tampered.string() } }, good,
            "The signature verification failed", 1 },
        { "signed with another key", { { "body_file", legacy_copy.string() } }, by_other_key,
            "The signature was created with a different key than the one provided", 1 },
        { "signed for another version", { { "body_file", legacy_copy.string() } }, signed_for_1_0_5,
            "The update was signed for version 1.0.5 but the update endpoint announced version 1.0.4. "
            "The endpoint response may have been tampered with to force installing a different release.",
            1 },
        { "legacy algorithm, v-prefixed signed version", { { "body_file", legacy_copy.string() } }, legacy,
            std::nullopt, 1 },
    };
    int number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "/download/failure-" + std::to_string(number++);
        site.route(path, c.route);
        Observed observed;
        auto bytes = download_and_verify(release_at(site.url(path), c.signature, keys().release.pubkey_text()),
            observed.progress(), observed.finish());
        if (c.error) {
            ASSERT_FALSE(bytes) << "unexpected success";
            EXPECT_EQ(bytes.error().message, *c.error);
        } else {
            ASSERT_TRUE(bytes) << bytes.error().message;
        }
        EXPECT_EQ(observed.finished, c.finished);
    }
}

// Beyond the maximum nothing more is read and nothing is kept: an announced
// length over it is refused before the body, a body growing past it stops at
// the piece that would pass it.
TEST(Download, PackageSizeLimit)
{
    auto& site = test::HttpsSite::instance();
    auto package = test::test_package();
    auto good = keys().release.sign(package, trusted_comment);
    uint64_t const size = std::filesystem::file_size(package);

    struct Case {
        std::string name;
        json route;
        uint64_t max;
        bool accepted;
        bool body_read;
    };
    Case const cases[] = {
        { "exactly the maximum, announced", { { "body_file", package.string() } }, size, true, true },
        { "exactly the maximum, unannounced", { { "body_file", package.string() }, { "mode", "close" } }, size, true, true },
        { "announced one byte over", { { "body_file", package.string() } }, size - 1, false, false },
        { "one byte over, unannounced", { { "body_file", package.string() }, { "mode", "close" } }, size - 1, false, true },
        { "announced far beyond", { { "mode", "endless" }, { "length", "99999999999999" } }, 1024 * 1024, false, false },
        { "endless body", { { "mode", "endless" } }, 1024 * 1024, false, true },
    };
    int number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "/download/limit-" + std::to_string(number++);
        site.route(path, c.route);
        auto release = release_at(site.url(path), good, keys().release.pubkey_text());
        release.options.max_package_bytes = c.max;
        Observed observed;
        auto bytes = download_and_verify(release, observed.progress(), observed.finish());
        if (c.accepted) {
            ASSERT_TRUE(bytes) << bytes.error().message;
            EXPECT_EQ(bytes->size(), size);
            continue;
        }
        ASSERT_FALSE(bytes) << "unexpected success";
        EXPECT_EQ(bytes.error().message, "the update package is larger than " + std::to_string(c.max) + " bytes");
        EXPECT_EQ(observed.finished, 0);
        EXPECT_LE(observed.received, c.max);
        EXPECT_EQ(observed.pieces > 0, c.body_read);
    }
}

TEST(Download, UnreachableServer)
{
    auto url = test::unreachable_url("/pkg.tar.gz");
    Observed observed;
    auto bytes = download_and_verify(release_at(url, "sig", keys().release.pubkey_text()), observed.progress(), observed.finish());
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message, "error sending request for url (" + url + ")");
    EXPECT_EQ(observed.pieces, 0u);
    EXPECT_EQ(observed.finished, 0);
}

TEST(Download, RequestCarriesAcceptAndTheUpdaterProductToken)
{
    auto& site = test::HttpsSite::instance();
    site.route("/download/headers", { { "status", 404 } });
    auto bytes = download_and_verify(release_at(site.url("/download/headers"), "sig", "key"), {}, {});
    ASSERT_FALSE(bytes);
    auto requests = site.requests("/download/headers");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(test::json_header_value(requests[0], "Accept"), "application/octet-stream");
    EXPECT_EQ(test::json_header_value(requests[0], "User-Agent"), std::string(product_token));
}

// The whole path as the install command takes it: check, then download and
// verify what the check found.
TEST(Download, WhatTheCheckFound)
{
    auto& site = test::HttpsSite::instance();
    auto package = test::test_package();
    auto signature = keys().release.sign(package, trusted_comment);
    site.route("/flow/pkg.tar.gz", { { "body_file", package.string() } });
    site.route("/flow/latest-mac.json", { { "body", json { { "version", "1.0.4" }, { "platforms", { { "darwin-x86_64-app", { { "url", site.url("/flow/pkg.tar.gz") }, { "signature", signature } } } } } }.dump() } });

    UpdaterConfig config;
    config.endpoints = { site.url("/flow/latest-mac.json") };
    config.pubkey = keys().release.pubkey_text();
    auto updater = Updater::create(config, *Version::parse("1.0.3"), "/Applications/Corvalto.app/Contents/MacOS/Corvalto");
    ASSERT_TRUE(updater);
    updater->set_extra_ca_file(site.ca_file());
    auto release = updater->check();
    ASSERT_TRUE(release && *release) << (release ? "no update" : release.error().message);
    auto bytes = download_and_verify(**release, {}, {});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_TRUE(*bytes == file_bytes(package));
}

// A version that did not start after an earlier update is refused after the
// check, before its package is fetched; another version goes on to the
// download (and here to an installation that finds no bundle).
TEST(Download, InstallUpdateRefusesTheFailedVersionBeforeDownloading)
{
    auto& site = test::HttpsSite::instance();
    auto package = test::test_package();
    auto signature = keys().release.sign(package, trusted_comment);
    site.route("/refused/pkg.tar.gz", { { "body_file", package.string() } });
    site.route("/refused/latest-mac.json", { { "body", json { { "version", "1.0.4" }, { "url", site.url("/refused/pkg.tar.gz") }, { "signature", signature } }.dump() } });
    UpdaterConfig config;
    config.endpoints = { site.url("/refused/latest-mac.json") };
    config.pubkey = keys().release.pubkey_text();
    auto updater = Updater::create(config, *Version::parse("1.0.3"), "/nowhere/corvalto/corvalto");
    ASSERT_TRUE(updater);
    updater->set_extra_ca_file(site.ca_file());
    InlineMainThreadRunner main_thread;
    log::UpdateLog update_log(test::scratch_dir() / "refused-update.log");

    struct Case {
        std::optional<std::string> refused;
        std::string message;
        size_t downloads;
    } const cases[] = {
        { "1.0.4", "Version 1.0.4 did not start after an earlier update and is not installed again.", 0 },
        { "1.0.4+other.build", "No such file or directory (os error 2)", 1 },
        { std::nullopt, "No such file or directory (os error 2)", 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.refused.value_or("none"));
        auto const installed = install_update(*updater,
            { .bundle = "/nowhere/corvalto",
                .executable = "/nowhere/corvalto/corvalto",
                .main_thread = main_thread,
                .log = update_log,
                .refused_version = c.refused });
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().message, c.message);
        EXPECT_EQ(site.requests("/refused/pkg.tar.gz").size(), c.downloads);
    }
    // The refusal is an install step in the update log, with its reason.
    std::ifstream logged(test::scratch_dir() / "refused-update.log");
    std::string line;
    while (std::getline(logged, line) && line.find("\tstep=install\t") == std::string::npos) { }
    EXPECT_NE(line.find("\terror=Version 1.0.4 did not start after an earlier update and is not installed again."), std::string::npos) << line;
}
