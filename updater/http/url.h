#pragma once

#include <corvalto/error.h>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvalto::updater::http {

// How a URL text is read. Any scheme is read either way: whoever fetches
// decides which ones it can fetch.
enum class UrlReading {
    AsWritten, // a byte a URL cannot hold (a space) makes the text invalid
    EncodeUnsafeBytes, // such bytes are percent-encoded instead
};

// Why a URL text could not be read.
struct UrlFailure {
    // The parser itself could not be made (out of memory); the text was not read.
    bool no_parser = false;
    // The URL parser's own message.
    std::string reason;
};

// An absolute URL as the URL parser (libcurl's URL API) read it.
class ParsedUrl {
public:
    // Reads `text` as a C string: an embedded NUL ends it.
    static std::expected<ParsedUrl, UrlFailure> parse(std::string const& text, UrlReading reading);

    ParsedUrl(ParsedUrl&&) noexcept;
    ParsedUrl& operator=(ParsedUrl&&) noexcept;
    ~ParsedUrl();

    // The scheme, lower case; nothing when the parser gives none.
    std::optional<std::string> scheme() const;
    // The normalised serialised form, or the parser's message.
    std::expected<std::string, std::string> serialised() const;

private:
    struct Handle;
    explicit ParsedUrl(std::unique_ptr<Handle>);
    std::unique_ptr<Handle> m_handle;
};

// Parses an absolute URL and gives it back in its normalised serialised
// form (the form requests are sent to and messages quote). Fails with the
// URL parser's message; an embedded NUL is refused rather than cutting the text.
Result<std::string> normalize_url(std::string_view text);

}
