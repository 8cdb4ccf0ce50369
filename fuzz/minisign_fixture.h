#pragma once

// The fixed key, package and signature (made by make-seeds with the minisign
// tool) that the signature targets vary one side of.

#include <sodium.h>
#include <string>
#include <string_view>

namespace corvalto::fuzz {

inline std::string to_base64(std::string_view bytes)
{
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

inline std::string from_base64(std::string_view text)
{
    std::string bytes(text.size(), '\0');
    size_t size = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
            &size, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        __builtin_trap();
    bytes.resize(size);
    return bytes;
}

inline constexpr std::string_view fixture_public_key = FIXTURE_PUBLIC_KEY;
inline constexpr std::string_view fixture_signature = FIXTURE_SIGNATURE;
// The version the fixture's trusted comment names.
inline constexpr std::string_view fixture_version = "1.0.4";

inline std::string const& fixture_package()
{
    static std::string const package = from_base64(FIXTURE_PACKAGE);
    return package;
}

}
