/*
 * Drives the updater's check against a test HTTPS site and compares what comes back with the
 * expected outcome. Most tests register a route on the site, build an updater whose endpoint is
 * that route's URL, run the check, and then look at the result or at the requests the site
 * recorded. The site is one shared instance, so the tests keep to separate paths and their request
 * counts do not mix. A check ends in one of three ways: a failure, success without a release, or
 * success with one.
 */
#include "site.h"

#include "updater/http/product.h"
#include "updater/http/url.h"
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <thread>

using namespace corvalto;
using namespace corvalto::updater;
using nlohmann::json;

namespace {

// Shaped like a program inside an installed bundle, because the updater derives the bundle's path
// from it; the release description test expects /Applications/Corvalto.app.
constexpr char const* executable = "/Applications/Corvalto.app/Contents/MacOS/Corvalto";

// `current` must parse as a version and `endpoints` must not be empty, since Updater::create
// refuses an empty list.
Updater make_updater(std::vector<std::string> endpoints, std::string_view current = "1.0.3")
{
    UpdaterConfig config;
    config.endpoints = std::move(endpoints);
    config.pubkey = "not used by the check";
    auto updater = Updater::create(std::move(config), *Version::parse(current), executable);
    EXPECT_TRUE(updater) << updater.error().message;
    // Without this file the site's certificate is not accepted and the check ends in a request
    // error, as WithoutTheTestCaTheServerIsRefused shows.
    updater->set_extra_ca_file(test::HttpsSite::instance().ca_file());
    return std::move(*updater);
}

// A route is a JSON object whose `body` is text, so the manifest is serialised here. Cases that
// need another status, header or way of sending the body write the route out themselves.
json answer(json body) { return { { "body", body.dump() } }; }

// Builds the form of manifest that lists downloads by platform. The other form, with one `url` and
// `signature` at the top level, is written out where it is needed; the updater must read both.
json static_manifest(std::string version, json platforms)
{
    return { { "version", version }, { "notes", "notas" }, { "pub_date", "2024-05-06T14:00:00Z" }, { "platforms", platforms } };
}

// The signature text contains the URL, so a test can tell which platform's entry a signature was
// taken from.
json entry(std::string url) { return { { "url", url }, { "signature", "sig of " + url } }; }

// One endpoint of a case: a route the site answers with, or nothing
// listening at all.
struct Endpoint {
    json route; // null: unreachable
    // False marks an endpoint placed after the one that has to end the walk: its route must
    // receive no request. The flag is not looked at for unreachable endpoints.
    bool expect_asked = true;
};

struct CheckCase {
    std::string name;
    std::vector<Endpoint> endpoints;
    std::string current = "1.0.3";
    // Exactly one of: no update, a version, or a failure ("{0}", "{1}" stand
    // for the endpoint URLs).
    std::optional<std::string> version = std::nullopt;
    // The test looks at `error` first and at `version` second. With neither set, the check must
    // succeed without a release.
    std::optional<std::string> error = std::nullopt;
    // Compared only when `version` is set.
    std::string download_url = {};
};

// The null route makes the test register nothing and take its address from unreachable_url.
Endpoint unreachable() { return { nullptr }; }

// The cases pin down how endpoints are walked. An unreachable endpoint, a failed status or a
// rejected manifest lets the walk go on. A 204, an accepted manifest, or a body that is too large,
// cut short or not JSON ends it at once. When the endpoints run out, an earlier request or
// manifest failure is reported; if there were only failed statuses, the general message is used.
std::vector<CheckCase> check_cases()
{
    // Behind an endpoint that must end the walk, this manifest would produce an update if it were
    // asked for, so walking too far changes the outcome as well as the request count.
    json newer_app = static_manifest("1.0.4", { { "darwin-x86_64-app", entry("https://dl.example/app.tgz") } });
    json single = { { "version", "1.0.4" }, { "url", "https://dl.example/single.tgz" }, { "signature", "s" } };
    // Valid JSON that the updater still rejects, which separates a rejected manifest, where the
    // walk goes on, from an undecodable body, where it stops.
    json no_signature = { { "version", "1.0.4" }, { "url", "https://dl.example/single.tgz" } };
    // The largest manifest read, and one byte more: white space after the JSON.
    auto padded = [&](size_t size) { auto text = single.dump(); return text + std::string(size - text.size(), ' '); };
    // The limit itself is allowed: 1048576 bytes are read and 1048577 are refused. Both sizes are
    // far above the length of the bare manifest, which the padding relies on, because the number
    // of spaces is an unsigned difference.
    std::string const too_large = "the release manifest is larger than 1 MiB";
    // A platform entry is needed only for a newer release. With 1.0.3 installed, a manifest for
    // 1.0.3 that lacks this platform means no update, while one for 1.0.4 is an error.
    // `darwin-x86_64-app` is preferred to `darwin-x86_64`. Build metadata counts in the
    // comparison, so 1.0.3+2 is newer than 1.0.3.
    return {
        { .name = "manifest of exactly 1 MiB is read",
            .endpoints = { { { { "body", padded(1024 * 1024) } } } },
            .version = "1.0.4",
            .download_url = "https://dl.example/single.tgz" },
        { .name = "manifest one byte over 1 MiB, without a length, ends the check at once",
            .endpoints = { { { { "body", padded(1024 * 1024 + 1) }, { "mode", "close" } } }, { answer(newer_app), false } },
            .error = too_large },
        { .name = "announced length over 1 MiB is refused before the body",
            .endpoints = { { { { "mode", "endless" }, { "length", 1024 * 1024 + 1 } } }, { answer(newer_app), false } },
            .error = too_large },
        { .name = "endless manifest ends the check at once",
            .endpoints = { { { { "mode", "endless" } } }, { answer(newer_app), false } },
            .error = too_large },
        { .name = "endless manifest after an unreachable endpoint: its own failure wins",
            .endpoints = { unreachable(), { { { "mode", "endless" } } }, { answer(newer_app), false } },
            .error = too_large },
        { .name = "204 after a failed endpoint is no update",
            .endpoints = { unreachable(), { { { "status", 204 } } }, { answer(newer_app), false } } },
        { .name = "404 everywhere",
            .endpoints = { { { { "status", 404 } } }, { { { "status", 404 } } } },
            .error = "Could not fetch a valid release JSON from the remote" },
        { .name = "HTML body ends the check at once",
            .endpoints = { { { { "body", "<!doctype html><title>x</title>" }, { "headers", { { "Content-Type", "text/html" } } } } },
                { answer(newer_app), false } },
            .error = "error decoding response body" },
        { .name = "JSON under another content type is read",
            .endpoints = { { { { "body", newer_app.dump() }, { "headers", { { "Content-Type", "text/html" } } } } } },
            .version = "1.0.4",
            .download_url = "https://dl.example/app.tgz" },
        { .name = "first unreachable, second valid",
            .endpoints = { unreachable(), { answer(newer_app) } },
            .version = "1.0.4",
            .download_url = "https://dl.example/app.tgz" },
        { .name = "only unreachable",
            .endpoints = { unreachable() },
            .error = "error sending request for url ({0})" },
        { .name = "unreachable, then 404: the failure is remembered",
            .endpoints = { unreachable(), { { { "status", 404 } } } },
            .error = "error sending request for url ({0})" },
        { .name = "rejected manifest, then 404: its failure is remembered",
            .endpoints = { { answer(no_signature) }, { { { "status", 404 } } } },
            .error = "the `signature` field was not set on the updater response" },
        { .name = "rejected manifest, then a valid one",
            .endpoints = { { answer(no_signature) }, { answer(single) } },
            .version = "1.0.4",
            .download_url = "https://dl.example/single.tgz" },
        { .name = "accepted manifest stops the walk",
            .endpoints = { { answer(single) }, { answer(newer_app), false } },
            .version = "1.0.4",
            .download_url = "https://dl.example/single.tgz" },
        { .name = "x86_64-app wins over x86_64",
            .endpoints = { { answer(static_manifest("v1.0.4", { { "darwin-x86_64", entry("https://dl.example/plain.tgz") }, { "darwin-x86_64-app", entry("https://dl.example/app.tgz") } })) } },
            .version = "1.0.4",
            .download_url = "https://dl.example/app.tgz" },
        { .name = "x86_64 fallback",
            .endpoints = { { answer(static_manifest("1.0.4-beta.1", { { "darwin-x86_64", entry("https://dl.example/plain.tgz") } })) } },
            .version = "1.0.4-beta.1",
            .download_url = "https://dl.example/plain.tgz" },
        { .name = "newer without this platform",
            .endpoints = { { answer(static_manifest("1.0.4", { { "darwin-aarch64", entry("https://dl.example/arm.tgz") } })) } },
            .error = "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in the response `platforms` object" },
        { .name = "not newer and without this platform",
            .endpoints = { { answer(static_manifest("1.0.3", { { "darwin-aarch64", entry("https://dl.example/arm.tgz") } })) } } },
        { .name = "same version", .endpoints = { { answer(single) } }, .current = "1.0.4" },
        { .name = "older version", .endpoints = { { answer(single) } }, .current = "1.0.5" },
        { .name = "build metadata breaks the tie",
            .endpoints = { { answer({ { "version", "1.0.3+2" }, { "url", "https://dl.example/b.tgz" }, { "signature", "s" } }) } },
            .version = "1.0.3+2",
            .download_url = "https://dl.example/b.tgz" },
        { .name = "chunked manifest",
            .endpoints = { { { { "body", single.dump() }, { "mode", "chunked" }, { "chunk", 7 } } } },
            .version = "1.0.4",
            .download_url = "https://dl.example/single.tgz" },
        { .name = "manifest without a length, ended by closing",
            .endpoints = { { { { "body", single.dump() }, { "mode", "close" } } } },
            .version = "1.0.4",
            .download_url = "https://dl.example/single.tgz" },
        { .name = "manifest body cut short",
            .endpoints = { { { { "body", single.dump() }, { "mode", "short" } } }, { answer(newer_app), false } },
            .error = "request or response body error" },
        { .name = "599 is just another failed status",
            .endpoints = { { { { "status", 599 } } }, { answer(single) } },
            .version = "1.0.4",
            .download_url = "https://dl.example/single.tgz" },
    };
}

// Replaces each "{0}" with the first URL, each "{1}" with the second, and so on. The search starts
// again from the beginning after each replacement, so it ends only if no URL contains its own
// mark.
std::string fill_urls(std::string text, std::vector<std::string> const& urls)
{
    for (size_t i = 0; i < urls.size(); ++i) {
        std::string mark = "{" + std::to_string(i) + "}";
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), urls[i]);
    }
    return text;
}

}

TEST(Check, OutcomeRules)
{
    auto& site = test::HttpsSite::instance();
    // Part of each path, because the site keeps its routes and requests from case to case. The
    // second endpoint of the first case gets /check/0/1.json.
    int case_number = 0;
    for (auto const& c : check_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> urls, paths;
        for (size_t i = 0; i < c.endpoints.size(); ++i) {
            std::string path = "/check/" + std::to_string(case_number) + "/" + std::to_string(i) + ".json";
            // Unreachable endpoints get an entry too, so that `paths`, `urls` and `c.endpoints`
            // share one index.
            paths.push_back(path);
            if (c.endpoints[i].route.is_null()) {
                urls.push_back(test::unreachable_url(path));
            } else {
                site.route(path, c.endpoints[i].route);
                urls.push_back(site.url(path));
            }
        }
        ++case_number;

        auto result = make_updater(urls, c.current).check();
        if (c.error) {
            // A failed ASSERT leaves the whole test, so the cases after this one are then not run.
            ASSERT_FALSE(result) << "unexpected success";
            EXPECT_EQ(result.error().message, fill_urls(*c.error, urls));
        } else if (c.version) {
            ASSERT_TRUE(result) << result.error().message;
            // The result has two layers: the outer one tells failure from success, the inner one
            // is empty when there is no update. Both must hold before the release is read.
            ASSERT_TRUE(result->has_value()) << "no update";
            EXPECT_EQ((*result)->version.to_string(), *c.version);
            EXPECT_EQ((*result)->download_url, c.download_url);
            EXPECT_EQ((*result)->current_version, c.current);
        } else {
            ASSERT_TRUE(result) << result.error().message;
            // The streamed text is evaluated only when the expectation fails, which is when a
            // release exists to be read.
            EXPECT_FALSE(result->has_value()) << "unexpected update " << (*result)->version.to_string();
        }
        // The counts show where the walk stopped. A reachable endpoint must have been asked
        // exactly once or not at all, so a repeated request fails here as well.
        for (size_t i = 0; i < c.endpoints.size(); ++i) {
            if (c.endpoints[i].route.is_null())
                continue;
            SCOPED_TRACE("endpoint " + std::to_string(i));
            EXPECT_EQ(site.requests(paths[i]).size(), c.endpoints[i].expect_asked ? 1u : 0u);
        }
    }
}

TEST(Check, ReleaseDescriptionCarriesTheManifest)
{
    auto& site = test::HttpsSite::instance();
    // Both leading `v` characters have to go: "vv1.0.4" is expected to be read as 1.0.4.
    json manifest = static_manifest("vv1.0.4", { { "darwin-x86_64-app", entry("https://dl.example/app.tgz") } });
    // None of the fields checked below stands for `files`. It is covered by the comparison of
    // raw_manifest, which must hold the whole document.
    manifest["files"] = json::array({ 1, 2 });
    site.route("/describe.json", answer(manifest));

    auto updater = make_updater({ site.url("/describe.json") });
    auto release = updater.check();
    // Failure and "no update" are both ruled out here, since the double dereference below needs a
    // release to be present.
    ASSERT_TRUE(release && *release) << (release ? "no update" : release.error().message);
    auto const& r = **release;
    EXPECT_EQ(r.version.to_string(), "1.0.4");
    EXPECT_EQ(r.notes, "notas");
    ASSERT_TRUE(r.pub_date);
    EXPECT_EQ(r.pub_date->year, 2024);
    // The manifest says 14:00 with a `Z`, so the hour is expected in UTC, whatever the machine's
    // time zone.
    EXPECT_EQ(r.pub_date->hour, 14);
    EXPECT_EQ(r.signature, "sig of https://dl.example/app.tgz");
    EXPECT_EQ(r.raw_manifest, manifest);
    EXPECT_EQ(r.options.pubkey, "not used by the check");
    EXPECT_EQ(r.options.installed_bundle_path, "/Applications/Corvalto.app");
    EXPECT_TRUE(r.options.headers.empty());
}

TEST(Check, RequestCarriesAcceptAndTheUpdaterProductToken)
{
    auto& site = test::HttpsSite::instance();
    // A 204 makes the check succeed without a release, so a test about the request alone needs no
    // manifest.
    site.route("/headers.json", { { "status", 204 } });
    ASSERT_TRUE(make_updater({ site.url("/headers.json") }).check());
    auto requests = site.requests("/headers.json");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(test::json_header_value(requests[0], "Accept"), "application/json");
    EXPECT_EQ(test::json_header_value(requests[0], "User-Agent"), std::string(product_token));
}

TEST(Check, PlaceholdersAreFilledInPathAndQuery)
{
    auto& site = test::HttpsSite::instance();
    // What the endpoint below must turn into. The `+` of version 1.0.3-rc.1+b7 appears as %2B,
    // while the dots and the hyphen stay as they are.
    std::string path = "/placeholders/darwin/x86_64/app/1.0.3-rc.1%2Bb7.json";
    site.route(path, { { "status", 204 } });
    // Two of the placeholders occur both in the path and in the query, so filling in only the
    // first occurrence would not be enough.
    auto endpoint = site.url("/placeholders/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}.json?v={{current_version}}&t={{target}}");
    ASSERT_TRUE(make_updater({ endpoint }, "1.0.3-rc.1+b7").check());
    // The lookup includes the query, so a value left unfilled or escaped differently there is not
    // counted.
    auto requests = site.requests(path + "?v=1.0.3-rc.1%2Bb7&t=darwin");
    EXPECT_EQ(requests.size(), 1u);
}

TEST(Check, WithoutTheTestCaTheServerIsRefused)
{
    auto& site = test::HttpsSite::instance();
    site.route("/untrusted.json", { { "status", 204 } });
    // Set up by hand because make_updater would add the test CA, the very thing that must be
    // absent here.
    UpdaterConfig config;
    config.endpoints = { site.url("/untrusted.json") };
    auto updater = Updater::create(config, *Version::parse("1.0.3"), executable);
    ASSERT_TRUE(updater);
    auto result = updater->check();
    ASSERT_FALSE(result);
    // A refused certificate is reported like any other request that could not be made, with the
    // URL in the message.
    EXPECT_EQ(result.error().message, "error sending request for url (" + site.url("/untrusted.json") + ")");
}

TEST(Check, CreateRefusesAnEmptyEndpointList)
{
    // parse_updater_config accepts an empty list, so this is the step that turns one away.
    auto updater = Updater::create({}, *Version::parse("1.0.3"), executable);
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error().message, "Updater does not have any endpoints set.");
}

// Each thread has its own updater and curl handles; nothing is shared.
TEST(Check, ChecksRunSideBySideOnThreads)
{
    auto& site = test::HttpsSite::instance();
    site.route("/parallel.json", answer({ { "version", "1.0.4" }, { "url", "https://dl.example/p.tgz" }, { "signature", "s" } }));
    // Given its full size before the threads start and not resized afterwards, so the references
    // the threads hold stay valid and each thread writes an element of its own without a lock.
    std::vector<std::string> versions(4);
    std::vector<std::thread> threads;
    for (auto& version : versions)
        threads.emplace_back([&] {
            auto release = make_updater({ site.url("/parallel.json") }).check();
            version = release && *release ? (*release)->version.to_string() : "failed";
        });
    // The strings may be read only after their threads have been joined; reading them earlier
    // would be a data race.
    for (auto& thread : threads)
        thread.join();
    for (auto const& version : versions)
        EXPECT_EQ(version, "1.0.4");
}

// A proxy named by the surroundings is used; its own CONNECT answer must not
// be taken for the server's.
TEST(Check, ThroughAProxyFromTheEnvironment)
{
    auto& site = test::HttpsSite::instance();
    site.route("/proxied.json", answer({ { "version", "1.0.4" }, { "url", "https://dl.example/p.tgz" }, { "signature", "s" } }));
    test::ConnectProxy proxy;
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    // The environment belongs to the whole process. The variable is therefore set just for this
    // one check and removed before the assertions, which may leave the test early; later checks
    // must not be sent to a proxy that is gone.
    auto release = make_updater({ site.url("/proxied.json") }).check();
    ::unsetenv("https_proxy");
    ASSERT_TRUE(release && *release) << (release ? "no update" : release.error().message);
    EXPECT_EQ((*release)->version.to_string(), "1.0.4");
    auto tunnels = proxy.tunnels();
    ASSERT_EQ(tunnels.size(), 1u);
    // The tunnel's target is the host and port the proxy was asked for. With the scheme and path
    // added it must give the site's URL, which shows that the request really went through the
    // proxy to this site.
    EXPECT_EQ("https://" + tunnels[0] + "/proxied.json", site.url("/proxied.json"));
}
