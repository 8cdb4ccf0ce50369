// A package's minisign signature under the fixed update key: the signature
// file, the version the endpoint announced, and the package itself.
// Input: signature file bytes, NUL, announced version, NUL, package bytes
// (the target base64-encodes the signature file, as manifests carry it).

#include "fuzz_support.h"
#include "minisign_fixture.h"
#include "updater/verify/minisign.h"

#include <span>

using namespace corvalto::updater;
using namespace corvalto::fuzz;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto [signature_file, version, package] = split<3>(as_text(data, size));
    auto signature_text = to_base64(signature_file);
    std::span bytes(reinterpret_cast<uint8_t const*>(package.data()), package.size());
    auto lenient = verify_signature(bytes, signature_text, fixture_public_key, version, RequireSignedVersion::No);
    if (!lenient)
        return 0;
    // A verified signature still fails when a signed version is required and
    // its trusted comment names none.
    auto strict = verify_signature(bytes, signature_text, fixture_public_key, version, RequireSignedVersion::Yes);
    FUZZ_CHECK(strict || strict.error().message.starts_with("The update signature does not specify the version"));
    return 0;
}
