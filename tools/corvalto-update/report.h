#pragma once

// How the corvalto-update verbs end: what they say on stderr, and the exit
// status that goes with it (verbs.h).

#include <corvalto/error.h>
#include <string>
#include <string_view>

namespace corvalto::tool {

// A failed operation: its message, unchanged, as the last line on stderr.
int report_failure(Error const& error);

// What a successful installation left behind: said on stderr, the exit status
// stays success.
void report_cleanup_failure(std::string const& failure);

// Bad usage: what was wrong, then the verb's usage line.
int report_usage(std::string_view problem, std::string_view usage_line);

}
