#include "site.h"

#include "updater/http/client.h"
#include "updater/http/content_length.h"
#include "updater/http/status.h"
#include "updater/http/url.h"
#include "updater/package_buffer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <numeric>

using namespace corvalto;
using namespace corvalto::updater;

TEST(ContentLength, OnlyPlainDecimalThatFitsIn64BitsIsAnnounced)
{
    struct Case {
        std::string_view value;
        std::optional<uint64_t> total;
    };
    Case const cases[] = {
        { "123", 123 },
        { "0", 0 },
        { "+5", 5 },
        { " 42 ", 42 },
        { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", std::nullopt },
        { "99999999999999999999999", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-1", std::nullopt },
        { "++1", std::nullopt },
        { "1 2", std::nullopt },
        { "0x10", std::nullopt },
        { "12, 12", std::nullopt },
        { "1e3", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        EXPECT_EQ(http::parse_content_length(c.value), c.total);
    }
}

TEST(StatusText, RegistryPhraseOrUnknown)
{
    struct Case {
        long status;
        std::string_view text;
    };
    Case const cases[] = {
        { 200, "200 OK" },
        { 404, "404 Not Found" },
        { 413, "413 Content Too Large" },
        { 451, "451 Unavailable For Legal Reasons" },
        { 511, "511 Network Authentication Required" },
        { 418, "418 <unknown status code>" },
        { 599, "599 <unknown status code>" },
        { 299, "299 <unknown status code>" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(http::status_text(c.status), c.text);
    }
}

// The address a request goes to: read as written (a space is refused, where
// the settings and the manifest percent-encode it), an embedded NUL refused
// rather than cutting the text, and the scheme lower-cased.
TEST(Url, RequestAddressesAreReadAsWritten)
{
    struct Case {
        std::string_view text;
        std::string_view normalised; // or the parser's message
        bool accepted;
    };
    Case const cases[] = {
        { "https://a.example/x", "https://a.example/x", true },
        { "HTTPS://a.example/x", "https://a.example/x", true },
        { "https://a.example/a%20b", "https://a.example/a%20b", true },
        { "https://a.example/{{x}}?v={{y}}", "https://a.example/{{x}}?v={{y}}", true },
        { "ftp://a.example/x", "ftp://a.example/x", true },
        { "https://a.example/a b", "Bad path", false },
        { std::string_view("https://a.example/a\0b", 21), "Malformed input to a URL function", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        auto url = http::normalize_url(c.text);
        ASSERT_EQ(url.has_value(), c.accepted);
        EXPECT_EQ(url ? *url : url.error().message, c.normalised);
    }
}

// Growth copies in slices and gives the copied pages back; the bytes must
// come out exactly as they went in, across many growth steps and slices.
TEST(PackageBuffer, KeepsEveryByteAcrossGrowth)
{
    std::vector<uint8_t> expected(21 * 1024 * 1024 + 12345);
    std::iota(expected.begin(), expected.end(), uint8_t(7));
    for (size_t i = 0; i < expected.size(); i += 4093)
        expected[i] ^= uint8_t(i >> 12);

    PackageBuffer buffer;
    size_t offset = 0;
    size_t const piece_sizes[] = { 1, 16384, 977, 65536 * 3 + 1, 0, 8191 };
    for (size_t step = 0; offset < expected.size(); ++step) {
        size_t count = std::min(piece_sizes[step % std::size(piece_sizes)], expected.size() - offset);
        buffer.append({ expected.data() + offset, count });
        offset += count;
    }
    auto bytes = std::move(buffer).take();
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);
}

// Verification stays on: a server whose certificate comes from a CA the
// client was not told about is refused before any answer.
TEST(HttpClient, UnknownCertificateAuthorityIsRefused)
{
    auto& site = test::HttpsSite::instance();
    site.route("/rules/plain", { { "body", "hello" } });
    auto url = site.url("/rules/plain");

    auto without_ca = http::Client::create({});
    ASSERT_TRUE(without_ca);
    bool head_seen = false;
    auto refused = without_ca->get(
        url, {}, [&](auto const&) { head_seen = true; return http::BodyAction::Read; },
        [](auto) -> Result<void> { return {}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "error sending request for url (" + url + ")");
    EXPECT_FALSE(head_seen);
    EXPECT_TRUE(site.requests("/rules/plain").empty());

    auto with_ca = http::Client::create({ .extra_ca_file = site.ca_file() });
    ASSERT_TRUE(with_ca);
    std::string body;
    auto answered = with_ca->get(
        url, {}, [](auto const&) { return http::BodyAction::Read; },
        [&](std::span<uint8_t const> piece) -> Result<void> {
            body.append(reinterpret_cast<char const*>(piece.data()), piece.size());
            return {};
        });
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(body, "hello");
}

// Redirects are followed, but only to https.
TEST(HttpClient, RedirectsStayOnHttps)
{
    auto& site = test::HttpsSite::instance();
    site.route("/rules/target", { { "body", "arrived" } });
    site.route("/rules/to-https", { { "status", 302 }, { "headers", { { "Location", site.url("/rules/target") } } } });
    auto plain_http = site.url("/rules/target").replace(0, 5, "http");
    site.route("/rules/to-http", { { "status", 302 }, { "headers", { { "Location", plain_http } } } });

    auto fetch = [&](std::string const& path) {
        auto client = http::Client::create({ .extra_ca_file = site.ca_file() });
        std::string body;
        auto head = client->get(
            site.url(path), {}, [](auto const&) { return http::BodyAction::Read; },
            [&](std::span<uint8_t const> piece) -> Result<void> {
                body.append(reinterpret_cast<char const*>(piece.data()), piece.size());
                return {};
            });
        return std::pair { head, body };
    };
    auto [followed, body] = fetch("/rules/to-https");
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(body, "arrived");

    auto [refused, ignored] = fetch("/rules/to-http");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "error sending request for url (" + site.url("/rules/to-http") + ")");
}

// A server that goes silent fails the request once the idle timeout has
// passed, before the head (as if it never answered) or within the body.
TEST(HttpClient, SilenceEndsTheRequestAfterTheIdleTimeout)
{
    auto& site = test::HttpsSite::instance();
    struct Case {
        std::string name;
        nlohmann::json route;
        bool head_seen;
    };
    Case const cases[] = {
        { "silent before the head", { { "body", "late" }, { "delay", 20 } }, false },
        { "silent within the body", { { "body", "first part" }, { "mode", "stall" }, { "stall", 20 } }, true },
    };
    int number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "/rules/silent-" + std::to_string(number++);
        site.route(path, c.route);
        auto client = http::Client::create({ .extra_ca_file = site.ca_file(), .idle_timeout = std::chrono::seconds(1) });
        ASSERT_TRUE(client);
        bool head_seen = false;
        auto started = std::chrono::steady_clock::now();
        auto head = client->get(
            site.url(path), {}, [&](auto const&) { head_seen = true; return http::BodyAction::Read; },
            [](auto) -> Result<void> { return {}; });
        auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().message, c.head_seen ? "request or response body error" : "error sending request for url (" + site.url(path) + ")");
        EXPECT_EQ(head_seen, c.head_seen);
        EXPECT_GE(waited, std::chrono::seconds(1));
        EXPECT_LT(waited, std::chrono::seconds(10));
    }
}

// An address curl refuses to take (longer than it accepts) fails the request
// as one that could not be sent, and nothing is fetched in its place.
TEST(HttpClient, AnAddressCurlRefusesSendsNothing)
{
    auto& site = test::HttpsSite::instance();
    site.route("/rules/first", { { "body", "first" } });
    auto client = http::Client::create({ .extra_ca_file = site.ca_file() });
    ASSERT_TRUE(client);
    std::string body;
    auto const get = [&](std::string const& url) {
        return client->get(
            url, {}, [](auto const&) { return http::BodyAction::Read; },
            [&](std::span<uint8_t const> piece) -> Result<void> {
                body.append(reinterpret_cast<char const*>(piece.data()), piece.size());
                return {};
            });
    };
    auto const first = get(site.url("/rules/first"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(body, "first");

    body.clear();
    auto const too_long = site.url("/rules/first?" + std::string(9'000'000, 'a'));
    auto const refused = get(too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "error sending request for url (" + too_long + ")");
    EXPECT_EQ(body, "");
}
