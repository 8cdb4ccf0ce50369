#pragma once

#include <corvalto/error.h>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvalto::updater {

// Strict standard base64 (RFC 4648 alphabet, "=" padding required, unused
// bits of the last symbol must be zero, no white space). See base64.cpp for
// which error wins when several apply.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}
