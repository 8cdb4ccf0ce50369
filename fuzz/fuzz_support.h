#pragma once

// Small helpers the fuzz targets share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvalto::fuzz {

inline std::string_view as_text(uint8_t const* data, size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

// Splits the input at its first N - 1 NUL bytes into N parts; parts the
// input does not reach are empty. Only the last part can hold NUL bytes.
template<size_t N>
std::array<std::string_view, N> split(std::string_view input)
{
    std::array<std::string_view, N> parts;
    for (size_t i = 0; i + 1 < N; ++i) {
        auto nul = input.find('\0');
        parts[i] = input.substr(0, nul);
        input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    }
    parts[N - 1] = input;
    return parts;
}

}

// A property every input must keep. A broken one aborts, so libFuzzer saves
// the input like any crash.
#define FUZZ_CHECK(condition)                                                                         \
    do {                                                                                              \
        if (!(condition)) {                                                                           \
            std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)
