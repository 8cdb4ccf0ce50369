// Shell-style wildcards for window and web view labels, checked against a
// slow second reading of the same rules.
// Input: the pattern, NUL, the text.

#include "shell/policy/wildcard.h"
#include "fuzz_support.h"
#include "reference_match.h"

#include <algorithm>

using namespace corvalto::shell::policy;
using namespace corvalto::fuzz;

namespace {

// Syntax beyond the labels' rules, which wildcard.h says never matches:
// `[^`, a named class or collating element after a `[`, a NUL byte.
bool beyond_the_rules(std::string_view pattern, std::string_view text)
{
    if (pattern.contains('\0') || text.contains('\0') || pattern.contains("[^"))
        return true;
    auto bracket = pattern.find('[');
    if (bracket == std::string_view::npos)
        return false;
    auto rest = pattern.substr(bracket + 1);
    return rest.contains("[:") || rest.contains("[=") || rest.contains("[.");
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Labels and grant patterns are short names written into the program.
    // Long inputs only measure the matcher's known worst case (time cubic in
    // the length for a `*` followed by many unclosed `[`), which would stop
    // the run as a timeout.
    if (size > 1024)
        return 0;
    auto [pattern, text] = split<2>(as_text(data, size));
    bool matched = wildcard_match(pattern, text);
    if (beyond_the_rules(pattern, text)) {
        FUZZ_CHECK(!matched);
        return 0;
    }
    if (!small_enough(pattern, text) || matched == reference_match(pattern, text, Syntax::Shell))
        return 0;
    // fnmatch reads some unclosed classes ("[a-" at the end) as matching
    // nothing, where the rules have the `[` stand for itself. It may refuse
    // there; it must never match more than the rules allow.
    auto tokens = tokenize(pattern, Syntax::Shell);
    FUZZ_CHECK(!matched && std::ranges::any_of(tokens, &PatternToken::unclosed_bracket));
    return 0;
}
