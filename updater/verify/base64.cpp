#include "updater/verify/base64.h"

#include <array>
#include <string>

namespace corvalto::updater {

// Strict RFC 4648 §4 decoding. When a text has several faults, they are
// reported in this order (the first that applies wins):
//
// 1. "Invalid symbol <byte>, offset <i>.": the first byte, before the final
//    run of "=", that is not in the alphabet. A "=" followed by anything
//    other than "=" is not padding, so it is reported here at its offset;
//    so are white space and line breaks.
// 2. "Invalid input length: <n>": n symbols (padding not counted) leave
//    n % 4 == 1, a last group that cannot hold a byte, whatever follows.
// 3. "Invalid padding": the number of "=" is not what the symbols need
//    (padding is required: none for n % 4 == 0, "==" for 2, "=" for 3).
// 4. "Invalid last symbol <byte>, offset <i>.": the last symbol carries bits
//    beyond the encoded bytes that are not zero, so the text is not the
//    canonical encoding of any byte sequence.

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t invalid = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table()
{
    std::array<uint8_t, 256> table {};
    table.fill(invalid);
    for (size_t i = 0; i < alphabet.size(); ++i)
        table[uint8_t(alphabet[i])] = uint8_t(i);
    return table;
}

constexpr auto decode_table = make_decode_table();

std::unexpected<Error> symbol_error(char const* what, uint8_t byte, size_t offset)
{
    return fail(std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}

Result<std::vector<uint8_t>> base64_decode(std::string_view text)
{
    size_t symbols = text.size();
    while (symbols > 0 && text[symbols - 1] == '=')
        --symbols;
    size_t padding = text.size() - symbols;

    for (size_t i = 0; i < symbols; ++i)
        if (decode_table[uint8_t(text[i])] == invalid)
            return symbol_error("Invalid symbol", uint8_t(text[i]), i);

    if (symbols % 4 == 1)
        return fail("Invalid input length: " + std::to_string(symbols));
    if (padding != (4 - symbols % 4) % 4)
        return fail("Invalid padding");

    std::vector<uint8_t> bytes;
    bytes.reserve(symbols / 4 * 3 + 2);
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < symbols; ++i) {
        accumulator = (accumulator << 6) | decode_table[uint8_t(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(uint8_t(accumulator >> bits));
        }
    }
    // What is left over are the last symbol's unused low bits.
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0)
        return symbol_error("Invalid last symbol", uint8_t(text[symbols - 1]), symbols - 1);
    return bytes;
}

}
