// corvalto-update update: the whole update exactly as the app's install
// command runs it (check, download, verify, install), without the relaunch.
// A release engineer points it at a staged release and a scratch copy of the
// application before publishing. Prints null or the installed version as JSON.

#include "options.h"
#include "release_check.h"
#include "verbs.h"

#include "updater/platform/system_platform.h"
#include "updater/update.h"

namespace corvalto::tool {

namespace {

constexpr std::string_view update_usage
    = "corvalto-update update [--endpoint URL]... [--current VERSION] [--pubkey KEY] [--bundle DIR] [--ca-file PEM]";

}

int update(std::span<char const* const> args)
{
    auto options = parse_options(args, {
        { "--endpoint", OptionKind::RepeatedValue },
        { "--current", OptionKind::Value },
        { "--pubkey", OptionKind::Value },
        { "--bundle", OptionKind::Value },
        { "--ca-file", OptionKind::Value },
    });
    if (!options)
        return report_usage(options.error().message, update_usage);

    auto updater = updater_from_options(*options);
    if (!updater)
        return report_failure(updater.error());
    std::filesystem::path bundle = options->value("--bundle").value_or(updater->installed_bundle_path().string());
    // This tool's only thread is its main thread: the elevated step runs inline.
    updater::platform::InlineMainThreadRunner main_thread;
    auto executable = updater::platform::current_executable().value_or(std::filesystem::path {});
    auto installed = updater::install_update(*updater,
        { .bundle = bundle, .executable = executable, .main_thread = main_thread, .report_cleanup_failure = report_cleanup_failure });
    if (!installed)
        return report_failure(installed.error());
    return print_answer(*installed);
}

}
