// The update public key: a minisign public-key file, checked against a fixed
// package and its valid signature. Input: the key file's bytes (the target
// base64-encodes them, as the settings carry the key).

#include "fuzz_support.h"
#include "minisign_fixture.h"
#include "updater/verify/minisign.h"
#include "updater/verify/minisign_format.h"

#include <span>

using namespace corvalto::updater;
using namespace corvalto::fuzz;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto key_text = to_base64(as_text(data, size));
    auto const& package = fixture_package();
    auto result = verify_signature(std::span(reinterpret_cast<uint8_t const*>(package.data()), package.size()),
        fixture_signature, key_text, fixture_version, RequireSignedVersion::Yes);
    // Only the fixture's own key id and Ed25519 key verify the fixture's
    // signature, whatever the comment line and the algorithm bytes say.
    if (result) {
        auto key_line = [](std::string_view file) {
            auto start = file.find('\n') + 1;
            auto line = file.substr(start, file.find('\n', start) - start);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            return from_base64(line).substr(minisign::algorithm_bytes);
        };
        FUZZ_CHECK(key_line(as_text(data, size)) == key_line(from_base64(fixture_public_key)));
    }
    return 0;
}
