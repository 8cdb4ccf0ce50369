#pragma once

#include <corvalto/error.h>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvalto::shell {

// One file the program carries in memory, Brotli-compressed at build time
// (tools/embed-asset). Keys are absolute paths: "/index.html".
struct EmbeddedAsset {
    std::string_view key;
    std::span<uint8_t const> brotli;
    size_t size;
};

// The asset a request path resolves to: the path itself, then the path with
// ".html", then the path with "/index.html", and last "/index.html". Every
// candidate is looked up with a leading "/". Null when none exists.
EmbeddedAsset const* find_asset(std::span<EmbeddedAsset const> table, std::string_view path);

// The asset's original bytes.
Result<std::string> decompress(EmbeddedAsset const& asset);

// Content type by the key's extension ("text/html" for ".html").
std::string_view content_type(std::string_view key);

}
