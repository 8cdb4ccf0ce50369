// URL patterns from the page access grants, matched against page addresses.
// Input: the pattern's constructor string, NUL, the address.

#include "shell/policy/url_pattern.h"
#include "fuzz_support.h"
#include "reference_match.h"

#include <string>

using namespace corvalto::shell::policy;
using namespace corvalto::fuzz;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto [pattern_text, address] = split<2>(as_text(data, size));
    if (auto pattern = UrlPattern::create(pattern_text)) {
        bool by_text = pattern->matches(address);
        auto url = parse_url(address);
        FUZZ_CHECK(by_text == (url && pattern->matches(*url)));
    }

    // One component's `*` wildcards, checked against a slow second reading.
    auto component = PatternComponent::exact(std::string(pattern_text));
    bool matched = component.matches(address);
    if (small_enough(pattern_text, address))
        FUZZ_CHECK(matched == reference_match(pattern_text, address, Syntax::StarOnly));
    return 0;
}
