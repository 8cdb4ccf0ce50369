#include "updater/manifest/endpoint.h"

#include <array>
#include <utility>

namespace corvalto::updater {

std::string percent_encode_version(std::string_view version_text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : version_text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || byte == '+' || byte > 0x7F) {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0xF];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
}

}

std::string replace_endpoint_placeholders(std::string_view url, std::string_view version_value)
{
    std::array<std::pair<std::string_view, std::string_view>, 4> const values = { {
        { "current_version", version_value },
        { "target", build_os },
        { "arch", build_arch },
        { "bundle_type", build_bundle_type },
    } };
    std::string text(url);
    // A URL parser writes the braces of a path as %7B/%7D but leaves those of
    // the query alone, so both forms are replaced: the encoded ones first.
    for (auto const& [name, value] : values)
        replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
    for (auto const& [name, value] : values)
        replace_all(text, "{{" + std::string(name) + "}}", value);
    return text;
}

}
