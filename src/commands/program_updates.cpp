#include "src/commands/program_updates.h"

#include "updater/install/install.h"
#include "updater/platform/system_platform.h"

namespace corvalto::commands {

std::shared_ptr<UpdateService> make_program_update_service(updater::UpdaterConfig config, updater::Version current,
    std::filesystem::path executable, platform::MainThreadRunner& main_thread, relaunch::EventLoop& loop)
{
    auto install = [executable, &main_thread](updater::ReleaseDescription const& release,
                       std::vector<uint8_t> package) -> Result<void> {
        platform::SystemPlatform system(executable, main_thread);
        auto services = system.platform();
        return install::install(package, release.options.installed_bundle_path, services);
    };
    auto restart = [executable, &loop]() -> Result<void> {
        static platform::SpawnLauncher launcher;
        // The program takes no arguments, so the new instance gets none.
        relaunch::restart(loop, relaunch::plan_relaunch(executable, {}), launcher);
    };
    return std::make_shared<UpdaterService>(std::move(config), std::move(current), std::move(executable),
        std::move(install), std::move(restart));
}

}
