#include "shell/policy/wildcard.h"

#include <clocale>
#include <fnmatch.h>
#include <locale.h>
#include <string>

namespace corvalto::shell::policy {

namespace {

// Syntax fnmatch reads that the labels' rules do not have.
bool has_unsupported_syntax(std::string_view pattern)
{
    if (pattern.contains('\0') || pattern.contains("[^"))
        return true;
    auto first_bracket = pattern.find('[');
    if (first_bracket == std::string_view::npos)
        return false;
    for (std::string_view named : { "[:", "[=", "[." })
        if (pattern.find(named, first_bracket + 1) != std::string_view::npos)
            return true;
    return false;
}

}

bool wildcard_match(std::string_view pattern, std::string_view text)
{
    if (has_unsupported_syntax(pattern) || text.contains('\0'))
        return false;
    // In the C locale fnmatch takes one byte for one character and orders
    // ranges by byte value; uselocale changes this thread only.
    static locale_t const c_locale = newlocale(LC_ALL_MASK, "C", locale_t {});
    if (!c_locale)
        return false;
    locale_t previous = uselocale(c_locale);
    bool matched = fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), FNM_NOESCAPE) == 0;
    uselocale(previous);
    return matched;
}

}
