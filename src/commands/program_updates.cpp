#include "src/commands/program_updates.h"

#include "updater/platform/system_platform.h"

namespace corvalto::commands {

std::shared_ptr<UpdateService> make_program_update_service(updater::UpdaterConfig config, updater::Version current,
    std::filesystem::path executable, std::vector<std::string> command_line, updater::platform::MainThreadRunner& main_thread,
    updater::relaunch::EventLoop& loop)
{
    auto restart = [executable, command_line = std::move(command_line), &loop]() -> Result<void> {
        static updater::platform::SpawnLauncher launcher;
        // The program reads no arguments, but the new instance gets the same ones.
        updater::relaunch::restart(loop, updater::relaunch::plan_relaunch(executable, command_line), launcher);
    };
    return std::make_shared<UpdaterService>(std::move(config), std::move(current), std::move(executable),
        main_thread, std::move(restart));
}

}
