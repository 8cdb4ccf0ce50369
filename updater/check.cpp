#include "updater/http/client.h"
#include "updater/http/url.h"
#include "updater/manifest/endpoint.h"
#include "updater/manifest/manifest.h"
#include "updater/updater.h"

namespace corvalto::updater {

namespace {

// A manifest is a few kilobytes; a body beyond this is not read further.
constexpr uint64_t max_manifest_bytes = 1024 * 1024;
constexpr char const* manifest_too_large_message = "the release manifest is larger than 1 MiB";

// One endpoint's answer, as the check acts on it.
struct EndpointAnswer {
    enum class Kind {
        Unreachable, // failed before an answer arrived
        NoContent, // 204
        Manifest, // other 2xx with a JSON body
        NotSuccess, // outside 200..299
    };
    Kind kind;
    nlohmann::json body;
    Error failure;
};

// Fails only for what ends the whole check at once: a client that cannot be
// built, a body that cannot be read (one too large for a manifest among
// them: its bytes are dropped) or is not JSON.
Result<EndpointAnswer> ask_endpoint(std::string const& url, http::Headers const& headers,
    std::optional<std::string> const& extra_ca_file)
{
    auto client = TRY(http::Client::create({
        .extra_ca_file = extra_ca_file,
        .body_limit = http::BodyLimit { max_manifest_bytes, manifest_too_large_message },
    }));
    bool answered = false;
    std::string body;
    auto head = client.get(
        url, headers,
        [&](http::ResponseHead const& received) {
            answered = true;
            return received.is_success() && received.status != 204 ? http::BodyAction::Read : http::BodyAction::Skip;
        },
        [&](std::span<uint8_t const> piece) -> Result<void> {
            body.append(reinterpret_cast<char const*>(piece.data()), piece.size());
            return {};
        });
    if (!head) {
        if (!answered)
            return EndpointAnswer { EndpointAnswer::Kind::Unreachable, {}, std::move(head).error() };
        return std::unexpected(std::move(head).error());
    }
    if (!head->is_success())
        return EndpointAnswer { EndpointAnswer::Kind::NotSuccess, {}, {} };
    if (head->status == 204)
        return EndpointAnswer { EndpointAnswer::Kind::NoContent, {}, {} };
    // Whatever the Content-Type says, the body is read as JSON.
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded())
        return fail(invalid_json_message);
    return EndpointAnswer { EndpointAnswer::Kind::Manifest, std::move(value), {} };
}

}

Result<std::optional<ReleaseDescription>> Updater::check() const
{
    auto headers = http::with_default_accept(m_headers, "application/json");
    auto version_value = percent_encode_version(m_current.to_string());

    std::optional<Error> remembered;
    std::optional<ReleaseManifest> accepted;
    nlohmann::json raw_manifest;
    for (auto const& endpoint : m_config.endpoints) {
        auto normalised = TRY(http::normalize_url(endpoint));
        auto url = TRY(http::normalize_url(replace_endpoint_placeholders(normalised, version_value)));
        auto answer = TRY(ask_endpoint(url, headers, m_extra_ca_file));
        switch (answer.kind) {
        case EndpointAnswer::Kind::Unreachable:
            remembered = std::move(answer.failure);
            continue;
        case EndpointAnswer::Kind::NoContent:
            return std::nullopt;
        case EndpointAnswer::Kind::NotSuccess:
            continue;
        case EndpointAnswer::Kind::Manifest:
            break;
        }
        auto manifest = parse_release_manifest(answer.body);
        if (!manifest) {
            remembered = std::move(manifest).error();
            continue;
        }
        remembered.reset();
        accepted = std::move(*manifest);
        raw_manifest = std::move(answer.body);
        break;
    }
    if (remembered)
        return std::unexpected(std::move(*remembered));
    if (!accepted)
        return fail(no_valid_release_message);

    if (!is_update(m_current, accepted->version, m_config.allow_downgrades))
        return std::nullopt;
    auto entry = TRY(select_platform(*accepted));

    return ReleaseDescription {
        .current_version = m_current.to_string(),
        .version = accepted->version,
        .notes = accepted->notes,
        .pub_date = accepted->pub_date,
        .download_url = std::move(entry.url),
        .signature = std::move(entry.signature),
        .raw_manifest = std::move(raw_manifest),
        .options = DownloadOptions {
            .headers = m_headers,
            .pubkey = m_config.pubkey,
            .require_signed_version = m_config.require_signed_version,
            .installed_bundle_path = m_installed_bundle_path,
            .extra_ca_file = m_extra_ca_file,
            .max_package_bytes = std::nullopt,
        },
    };
}

}
