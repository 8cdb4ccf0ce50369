// The update server's answer: JSON text read as the check reads it, then
// the release manifest and this build's platform entry.
// Input: the answer's body.

#include "updater/manifest/manifest.h"
#include "fuzz_support.h"

using namespace corvalto::updater;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto value = nlohmann::json::parse(corvalto::fuzz::as_text(data, size), nullptr, false);
    if (value.is_discarded())
        return 0;
    auto manifest = parse_release_manifest(value);
    if (!manifest) {
        FUZZ_CHECK(!manifest.error().message.empty());
        return 0;
    }
    (void)manifest->version.to_string();
    auto entry = select_platform(*manifest);
    // A manifest without "platforms" was only accepted with url and signature.
    FUZZ_CHECK(entry || manifest->platforms);
    return 0;
}
