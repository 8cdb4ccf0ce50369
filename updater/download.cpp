#include "updater/http/client.h"
#include "updater/http/content_length.h"
#include "updater/http/status.h"
#include "updater/http/url.h"
#include "updater/package_buffer.h"
#include "updater/updater.h"
#include "updater/verify/minisign.h"

#include <string>

#ifndef CORVALTO_MAX_PACKAGE_BYTES
#error "CORVALTO_MAX_PACKAGE_BYTES must be set by the build"
#endif

namespace corvalto::updater {

namespace {

std::string package_too_large_message(uint64_t max)
{
    return "the update package is larger than " + std::to_string(max) + " bytes";
}

}

Result<std::vector<uint8_t>> download_and_verify(ReleaseDescription const& release,
    ProgressObserver const& on_progress, FinishObserver const& on_finish)
{
    auto headers = http::with_default_accept(release.options.headers, "application/octet-stream");

    uint64_t const max = release.options.max_package_bytes.value_or(uint64_t(CORVALTO_MAX_PACKAGE_BYTES));
    auto client = TRY(http::Client::create({
        .extra_ca_file = release.options.extra_ca_file,
        .body_limit = http::BodyLimit { max, package_too_large_message(max) },
    }));
    auto url = http::normalize_url(release.download_url);
    if (!url)
        return fail(http::send_error_message(release.download_url));

    std::optional<uint64_t> total;
    PackageBuffer buffer;
    auto head = TRY(client.get(
        *url, headers,
        [&](http::ResponseHead const& received) {
            if (!received.is_success())
                return http::BodyAction::Skip;
            if (auto length = received.header("Content-Length"))
                total = http::parse_content_length(*length);
            return http::BodyAction::Read;
        },
        [&](std::span<uint8_t const> piece) -> Result<void> {
            buffer.append(piece);
            if (on_progress)
                on_progress(piece.size(), total);
            return {};
        }));
    if (!head.is_success())
        return fail("`Download request failed with status: " + http::status_text(head.status) + "`");
    if (on_finish)
        on_finish();

    auto package = std::move(buffer).take();
    TRY(verify_signature(package, release.signature, release.options.pubkey,
        release.version.to_string(), release.options.require_signed_version));
    return package;
}

}
