/*
 * Prints the verbs' failures and usage errors on stderr and returns the matching exit status.
 */
#include "report.h"

#include "verbs.h"

#include <cstdio>

namespace corvalto::tool {

int report_failure(Error const& error)
{
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return exit_failure;
}

void report_cleanup_failure(std::string const& failure)
{
    std::fprintf(stderr, "%s\n", failure.c_str());
}

int report_usage(std::string_view problem, std::string_view usage_line)
{
    // An empty problem leaves just the usage line; the explicit lengths are needed because a
    // string_view may lack a terminator.
    if (!problem.empty())
        std::fprintf(stderr, "corvalto-update: %.*s\n", int(problem.size()), problem.data());
    std::fprintf(stderr, "usage: %.*s\n", int(usage_line.size()), usage_line.data());
    return exit_usage;
}

}
