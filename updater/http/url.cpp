#include "updater/http/url.h"

#include <curl/curl.h>

namespace corvalto::updater::http {

struct ParsedUrl::Handle {
    CURLU* url = nullptr;
    ~Handle()
    {
        if (url)
            curl_url_cleanup(url);
    }

    // A part of the URL, or the parser's code.
    std::expected<std::string, CURLUcode> get(CURLUPart part) const
    {
        char* text = nullptr;
        if (auto code = curl_url_get(url, part, &text, 0); code != CURLUE_OK)
            return std::unexpected(code);
        std::string result(text);
        curl_free(text);
        return result;
    }
};

ParsedUrl::ParsedUrl(std::unique_ptr<Handle> handle)
    : m_handle(std::move(handle))
{
}

ParsedUrl::ParsedUrl(ParsedUrl&&) noexcept = default;
ParsedUrl& ParsedUrl::operator=(ParsedUrl&&) noexcept = default;
ParsedUrl::~ParsedUrl() = default;

std::expected<ParsedUrl, UrlFailure> ParsedUrl::parse(std::string const& text, UrlReading reading)
{
    auto handle = std::make_unique<Handle>();
    handle->url = curl_url();
    if (!handle->url)
        return std::unexpected(UrlFailure { .no_parser = true, .reason = curl_url_strerror(CURLUE_OUT_OF_MEMORY) });
    unsigned int flags = CURLU_NON_SUPPORT_SCHEME;
    if (reading == UrlReading::EncodeUnsafeBytes)
        flags |= CURLU_URLENCODE;
    if (auto code = curl_url_set(handle->url, CURLUPART_URL, text.c_str(), flags); code != CURLUE_OK)
        return std::unexpected(UrlFailure { .reason = curl_url_strerror(code) });
    return ParsedUrl(std::move(handle));
}

std::optional<std::string> ParsedUrl::scheme() const
{
    auto scheme = m_handle->get(CURLUPART_SCHEME);
    if (!scheme)
        return std::nullopt;
    return std::move(*scheme);
}

std::expected<std::string, std::string> ParsedUrl::serialised() const
{
    auto text = m_handle->get(CURLUPART_URL);
    if (!text)
        return std::unexpected(curl_url_strerror(text.error()));
    return std::move(*text);
}

Result<std::string> normalize_url(std::string_view text)
{
    // The text goes to the parser as a C string: an embedded NUL would
    // silently cut it.
    if (text.find('\0') != std::string_view::npos)
        return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
    auto url = ParsedUrl::parse(std::string(text), UrlReading::AsWritten);
    if (!url)
        return fail(std::move(url.error().reason));
    auto serialised = url->serialised();
    if (!serialised)
        return fail(std::move(serialised.error()));
    return std::move(*serialised);
}

}
