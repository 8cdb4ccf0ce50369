#include "src/commands/program_updates.h"

#include "updater/platform/system_platform.h"
#include "updater/supervise/command.h"

namespace corvalto::commands {

namespace {

// The previous version's supervisor starts the installed one and puts the
// previous one back if it does not start; without it (or when the command
// would not read back) the installed version starts unwatched.
void supervise_start(updater::relaunch::RelaunchPlan& plan, InstalledUpdate const& update, std::string const& from,
    std::chrono::milliseconds health_deadline)
{
    if (!update.kept_previous || plan.kind != updater::relaunch::RelaunchPlan::Kind::Direct)
        return;
    auto command = updater::supervise::supervisor_command(updater::supervise::kept_supervisor(*update.kept_previous),
        { .bundle = update.bundle,
            .program = plan.executable,
            .kept = *update.kept_previous,
            .from_version = from,
            .to_version = update.version,
            .deadline = health_deadline,
            .arguments = plan.arguments });
    if (updater::supervise::parse_supervisor_command(command))
        plan.supervisor = std::move(command);
}

}

std::shared_ptr<UpdateService> make_program_update_service(updater::UpdaterConfig config, updater::Version current,
    std::string bundle_id, std::filesystem::path executable, std::vector<std::string> command_line, MainThreadRunner& main_thread,
    updater::relaunch::EventLoop& loop, std::chrono::milliseconds health_deadline)
{
    auto log = std::make_shared<updater::log::UpdateLog>(updater::log::user_log_path());
    auto restart = [executable, command_line = std::move(command_line), &loop, log, from = current.to_string(),
                       health_deadline](InstalledUpdate const& update) -> Result<void> {
        static updater::platform::SpawnLauncher launcher;
        // The program reads no arguments, but the new instance gets the same ones.
        auto plan = updater::relaunch::plan_relaunch(executable, command_line);
        supervise_start(plan, update, from, health_deadline);
        // The line tells how long the old version took to end and start the
        // new one (or its supervisor, which logs the new one's start).
        plan.on_launched = [log, from, to = update.version, watch = updater::log::Stopwatch()](Result<void> const& launched) {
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
