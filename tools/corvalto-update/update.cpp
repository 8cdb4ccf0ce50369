// corvalto-update update: the whole update exactly as the app's install
// command runs it (check, download, verify, install), without the relaunch.
// A release engineer points it at a staged release and a scratch copy of the
// application before publishing. Prints null or the installed version as JSON.

#include "options.h"
#include "progress.h"
#include "release_check.h"
#include "report.h"
#include "verbs.h"

#include "updater/platform/system_platform.h"
#include "updater/update.h"

#include <corvalto/settings.h>

namespace corvalto::tool {

int update(ParsedOptions const& options)
{
    // A build for a system package leaves updates to the package manager, as
    // the app's install command does.
    if (auto settings = compiled_settings(); settings && settings->package_managed)
        return report_failure(Error { std::string(package_managed_install_text) });
    auto updater = updater_for_check(options);
    if (!updater)
        return report_failure(updater.error());
    std::filesystem::path bundle = options.value("--bundle").value_or(updater->installed_bundle_path().string());
    // This tool's only thread is its main thread: the elevated step runs inline.
    InlineMainThreadRunner main_thread;
    auto executable = updater::platform::current_executable().value_or(std::filesystem::path {});
    ProgressLine progress(stderr, "download");
    auto installed = updater::install_update(*updater,
        { .bundle = bundle,
            .executable = executable,
            .main_thread = main_thread,
            .log = user_log(),
            .report_cleanup_failure = report_cleanup_failure,
            .on_download_progress = progress.observer(),
            .on_download_finish = progress.finisher() });
    progress.end();
    if (!installed)
        return report_failure(installed.error());
    return print_answer(*installed);
}

extern "C" int corvalto_update_verb(ParsedOptions const& options)
{
    return update(options);
}

extern "C" void corvalto_update_bundle_default(std::string& text)
{
    char const* none[] = { nullptr };
    auto updater = updater_from_options(*parse_options(std::span(none, 0), {}));
    text = updater ? updater->installed_bundle_path().string() : "unavailable: " + updater.error().message;
}

}
