// corvalto-update check: asks the update server whether a newer release is
// offered, exactly as the app's update check does. Prints null or the
// release's version as a JSON string.

#include "options.h"
#include "release_check.h"
#include "verbs.h"

namespace corvalto::tool {

namespace {

constexpr std::string_view check_usage
    = "corvalto-update check [--endpoint URL]... [--current VERSION] [--ca-file PEM]";

}

int check(std::span<char const* const> args)
{
    auto options = parse_options(args, {
        { "--endpoint", OptionKind::RepeatedValue },
        { "--current", OptionKind::Value },
        { "--ca-file", OptionKind::Value },
    });
    if (!options)
        return report_usage(options.error().message, check_usage);

    auto release = check_release(*options);
    if (!release)
        return report_failure(release.error());
    return print_answer(*release);
}

}
