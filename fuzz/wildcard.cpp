// Shell-style wildcards for window and web view labels, checked against a
// slow second reading of the same rules.
// Input: the pattern, NUL, the text.

#include "fuzz_support.h"
#include "reference_match.h"
#include "shell/policy/wildcard.h"

using namespace corvalto::shell::policy;
using namespace corvalto::fuzz;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Labels and grant patterns are short names written into the program.
    // Long ones only measure the matcher's known worst case (time cubic in
    // the length: a `*` followed by many unclosed `[`), which would stop
    // the run as a timeout.
    if (size > 1024)
        return 0;
    auto [pattern, text] = split<2>(as_text(data, size));
    bool matched = wildcard_match(pattern, text);
    if (small_enough(pattern, text))
        FUZZ_CHECK(matched == reference_match(pattern, text, Syntax::Shell));
    return 0;
}
