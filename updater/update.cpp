#include "updater/update.h"

#include "updater/install/install.h"
#include "updater/platform/system_platform.h"
#include "updater/supervise/failed_release.h"

namespace corvalto::updater {

Result<std::optional<ReleaseDescription>> install_update(Updater const& updater, InstallTarget const& target)
{
    auto release = TRY(updater.check());
    if (!release)
        return std::nullopt;
    if (target.refused_version && release->version.to_string() == *target.refused_version)
        return fail(supervise::refusal_text(*target.refused_version));
    auto package = TRY(download_and_verify(*release, target.on_download_progress, target.on_download_finish));
    platform::SystemPlatform system(target.executable, target.main_thread);
    auto services = system.platform();
    auto const keep = target.on_previous_kept ? install::KeepPrevious::Yes : install::KeepPrevious::No;
    auto const installed = TRY(install::install(package, target.bundle, services, {}, keep));
    if (target.report_cleanup_failure) {
        for (auto const& failure : installed.cleanup_failures)
            target.report_cleanup_failure(failure);
    }
    if (installed.kept_previous)
        target.on_previous_kept(*installed.kept_previous);
    return release;
}

}
