// Base64 texts: update keys and signatures as settings and manifests carry
// them. Input: the text.

#include "updater/verify/base64.h"
#include "fuzz_support.h"

#include <algorithm>
#include <sodium.h>
#include <string>
#include <vector>

using namespace corvalto::updater;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto text = corvalto::fuzz::as_text(data, size);
    auto bytes = base64_decode(text);

    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // On ASCII texts, libsodium's strict decoder (padding required, nothing
    // ignored) draws the same line between valid and invalid. (It takes some
    // bytes above 0x7F as symbols, so it is no judge of those.)
    if (ascii) {
        std::vector<unsigned char> reference(size / 4 * 3 + 3);
        size_t reference_size = 0;
        bool reference_ok = sodium_base642bin(reference.data(), reference.size(), text.data(), text.size(), nullptr,
                                &reference_size, nullptr, sodium_base64_VARIANT_ORIGINAL)
            == 0;
        FUZZ_CHECK(bool(bytes) == reference_ok);
        if (bytes)
            FUZZ_CHECK(std::vector<unsigned char>(reference.begin(), reference.begin() + long(reference_size)) == *bytes);
    }
    if (!bytes)
        return 0;

    // Strict base64 has one text per byte string: what decodes encodes back
    // to the same text.
    std::string encoded(sodium_base64_encoded_len(bytes->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), bytes->data(), bytes->size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);
    FUZZ_CHECK(encoded == text);
    return 0;
}
