#include "src/commands/program_updates.h"

#include "updater/platform/system_platform.h"

namespace corvalto::commands {

std::shared_ptr<UpdateService> make_program_update_service(updater::UpdaterConfig config, updater::Version current,
    std::string bundle_id, std::filesystem::path executable, std::vector<std::string> command_line, updater::platform::MainThreadRunner& main_thread,
    updater::relaunch::EventLoop& loop)
{
    auto log = std::make_shared<updater::log::UpdateLog>(updater::log::user_log_path());
    auto restart = [executable, command_line = std::move(command_line), &loop, log](
                       updater::ReleaseDescription const& installed) -> Result<void> {
        static updater::platform::SpawnLauncher launcher;
        // The program reads no arguments, but the new instance gets the same ones.
        auto plan = updater::relaunch::plan_relaunch(executable, command_line);
        // The line tells how long the old version took to end and start the new one.
        plan.on_launched = [log, from = installed.current_version, to = installed.version.to_string(),
                               watch = updater::log::Stopwatch()](Result<void> const& launched) {
            log->record({ .step = updater::log::Step::Relaunch,
                .from = from,
                .to = to,
                .duration = watch.elapsed(),
                .failure = updater::log::failure_of(launched) });
        };
        updater::relaunch::restart(loop, plan, launcher);
    };
    return std::make_shared<UpdaterService>(std::move(config), std::move(current), std::move(bundle_id), std::move(executable),
        main_thread, std::move(log), std::move(restart));
}

}
