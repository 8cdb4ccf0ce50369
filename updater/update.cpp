#include "updater/update.h"

#include "updater/install/install.h"
#include "updater/platform/system_platform.h"

namespace corvalto::updater {

Result<std::optional<ReleaseDescription>> install_update(Updater const& updater, InstallTarget const& target)
{
    auto release = TRY(updater.check());
    if (!release)
        return std::nullopt;
    auto package = TRY(download_and_verify(*release, target.on_download_progress, target.on_download_finish));
    platform::SystemPlatform system(target.executable, target.main_thread);
    auto services = system.platform();
    auto const installed = TRY(install::install(package, target.bundle, services, { .expected_bundle_id = target.expected_bundle_id }));
    if (target.report_cleanup_failure) {
        for (auto const& failure : installed.cleanup_failures)
            target.report_cleanup_failure(failure);
    }
    return release;
}

}
