#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <brotli/decode.h>

namespace corvalto::shell {

namespace {

std::string absolute(std::string_view path)
{
    if (path.starts_with('/'))
        return std::string(path);
    return "/" + std::string(path);
}

EmbeddedAsset const* exact(std::span<EmbeddedAsset const> table, std::string const& key)
{
    auto it = std::ranges::find(table, std::string_view(key), &EmbeddedAsset::key);
    return it == table.end() ? nullptr : &*it;
}

}

EmbeddedAsset const* find_asset(std::span<EmbeddedAsset const> table, std::string_view path)
{
    auto base = absolute(path);
    // "/" + "/index.html" would never name anything; a directory path ending
    // in a slash gets "index.html" directly.
    auto index = base.ends_with('/') ? base + "index.html" : base + "/index.html";
    for (auto const& candidate : { base, base + ".html", index, std::string("/index.html") }) {
        if (auto* asset = exact(table, candidate))
            return asset;
    }
    return nullptr;
}

Result<std::string> decompress(EmbeddedAsset const& asset)
{
    std::string out(asset.size, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size, reinterpret_cast<uint8_t*>(out.data()))
            != BROTLI_DECODER_RESULT_SUCCESS
        || size != asset.size)
        return fail("the embedded asset " + std::string(asset.key) + " could not be decompressed");
    return out;
}

std::string_view content_type(std::string_view key)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types { {
        { ".html", "text/html" },
        { ".js", "text/javascript" },
        { ".css", "text/css" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".json", "application/json" },
        { ".ico", "image/x-icon" },
        { ".woff2", "font/woff2" },
    } };
    for (auto const& [extension, type] : types)
        if (key.ends_with(extension))
            return type;
    return "application/octet-stream";
}

}
