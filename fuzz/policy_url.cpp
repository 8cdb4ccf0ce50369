// Page addresses as the access policy reads them (WHATWG URL parsing).
// Input: the address.

#include "fuzz_support.h"
#include "shell/policy/url.h"

#include <algorithm>

using namespace corvalto::shell::policy;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto url = parse_url(corvalto::fuzz::as_text(data, size));
    if (!url) {
        FUZZ_CHECK(!url.error().message.empty());
        return 0;
    }
    (void)url->origin();
    // The scheme is canonical: lower case, and names a special scheme
    // exactly when the URL is special.
    FUZZ_CHECK(!url->scheme.empty());
    FUZZ_CHECK(std::none_of(url->scheme.begin(), url->scheme.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    FUZZ_CHECK(url->is_special() == is_special_scheme(url->scheme));
    // A special URL's host that would need IDNA mapping is refused, so what
    // is accepted is ASCII.
    if (url->is_special() && url->host)
        FUZZ_CHECK(std::none_of(url->host->begin(), url->host->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
    return 0;
}
