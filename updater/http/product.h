#pragma once

#include <string_view>

namespace corvalto::updater {

// The updater's own product token, sent as its User-Agent. It is the
// updater's, not the web view's.
inline constexpr std::string_view product_token = "corvalto-updater/1.0";

char const* product_token_c_str();

}
