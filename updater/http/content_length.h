#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvalto::updater::http {

// The announced body length: a Content-Length value made of decimal digits
// with an optional leading "+" that fits in 64 bits. Anything else (empty,
// a sign other than "+", spaces inside, a list, an overflow) announces
// nothing. Surrounding optional white space of the header field is ignored.
std::optional<uint64_t> parse_content_length(std::string_view value);

}
