// corvalto-update install: puts a package in the place of an installed bundle
// exactly as the updater does, without a signature check (the release
// engineer installs a package they trust) and without relaunching anything.

#include "mapped_file.h"
#include "options.h"
#include "progress.h"
#include "report.h"
#include "verbs.h"

#include "updater/install/install.h"
#include "updater/log/update_log.h"
#include "updater/platform/system_platform.h"

namespace corvalto::tool {

int install(ParsedOptions const& options)
{
    auto package = MappedFile::open(std::string(*options.value("--package")));
    if (!package)
        return report_failure(package.error());

    // This tool's only thread is its main thread: the elevated step runs inline.
    InlineMainThreadRunner main_thread;
    updater::platform::SystemPlatform system(updater::platform::current_executable().value_or(std::filesystem::path {}), main_thread);
    auto platform = system.platform();
    ProgressLine progress(stderr, "install");
    updater::log::Stopwatch watch;
    auto installed = updater::install::install(package->bytes(), std::filesystem::path(*options.value("--bundle")), platform,
        { .on_entry = progress.unpack_observer(package->bytes().size()) });
    progress.end();
    // The package's version is not known here: it was not verified.
    updater::log::UpdateLog log(updater::log::user_log_path());
    log.record({ .step = updater::log::Step::Install,
        .bytes = package->bytes().size(),
        .duration = watch.elapsed(),
        .failure = updater::log::failure_of(installed) });
    if (!installed)
        return report_failure(installed.error());
    for (auto const& failure : installed->cleanup_failures)
        report_cleanup_failure(failure);
    return exit_ok;
}

extern "C" int corvalto_update_verb(ParsedOptions const& options)
{
    return install(options);
}

}
