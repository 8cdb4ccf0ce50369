#pragma once

#include <string>
#include <string_view>

namespace corvalto::updater {

// Identifiers of the running build, put into endpoint URLs.
inline constexpr std::string_view build_os = "darwin";
inline constexpr std::string_view build_arch = "x86_64";
inline constexpr std::string_view build_bundle_type = "app";

// Percent-encodes control characters (0x00-0x1F, 0x7F), '+' and bytes above
// 0x7F as "%XX" (upper-case hex); everything else is copied.
std::string percent_encode_version(std::string_view version_text);

// Replaces the {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}
// placeholders, first in their percent-encoded form ("%7B%7B...%7D%7D", as a
// URL parser writes braces in a path) and then literally.
std::string replace_endpoint_placeholders(std::string_view url, std::string_view version_value);

}
