/*
 * Runs the check and install commands against the updater library and prepares the restart that
 * follows an installation. Each command builds a fresh updater through make_updater, so calls
 * share only what the constructor was given. An installation reads the recorded failed release,
 * replaces the bundle, and then calls the restart step with the new version and, if one was kept,
 * the previous version's folder. The factory at the end supplies that step: it plans a relaunch,
 * may route it through the previous version's supervisor, and hands the plan to the event loop.
 */
#include "src/commands/update_service.h"

#include "updater/platform/system_platform.h"
#include "updater/supervise/command.h"
#include "updater/supervise/failed_release.h"
#include "updater/update.h"

#include <sys/stat.h>
#include <unistd.h>

namespace corvalto::commands {

ProgramUpdateService::ProgramUpdateService(updater::UpdaterConfig config, updater::Version current, std::string bundle_id,
    std::filesystem::path executable, MainThreadRunner& main_thread,
    std::shared_ptr<updater::log::UpdateLog> log, RestartStep restart)
    : m_config(std::move(config))
    , m_current(std::move(current))
    , m_bundle_id(std::move(bundle_id))
    , m_executable(std::move(executable))
    , m_main_thread(main_thread)
    , m_log(std::move(log))
    , m_restart(std::move(restart))
{
}

Result<updater::Updater> ProgramUpdateService::make_updater() const
{
    // create is not given the log, so its failure is recorded here; the library calls that follow
    // receive the log themselves.
    auto updater = updater::Updater::create(m_config, m_current, m_executable);
    // Without an updater the check the command begins with cannot run.
    if (!updater)
        m_log->record({ .step = updater::log::Step::Check, .from = m_current.to_string(), .failure = updater.error().message });
    return updater;
}

Result<std::optional<std::string>> ProgramUpdateService::check_for_update()
{
    auto updater = TRY(make_updater());
    auto release = TRY(updater::check_for_update(updater, *m_log));
    // An empty optional is a successful check that found nothing to offer; an error has already
    // left through TRY.
    if (!release)
        return std::optional<std::string>();
    return std::optional<std::string>(release->version.to_string());
}

namespace {

// The previous version can watch over the next one's start when its folder
// ships the supervisor.
bool ships_supervisor(std::filesystem::path const& executable)
{
    auto const supervisor = executable.parent_path() / updater::supervise::supervisor_file;
    struct stat st;
    // The regular-file test matters because access with X_OK also succeeds on a searchable
    // directory. stat follows symbolic links, so a link to an executable file counts.
    return ::stat(supervisor.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(supervisor.c_str(), X_OK) == 0;
}

}

Result<InstallOutcome> ProgramUpdateService::install_update()
{
    auto updater = TRY(make_updater());
    auto const state = updater::log::user_state_folder();
    // Read before the installation so that its version can go in as refused_version; without a
    // state folder no version is refused.
    auto const failed = state ? updater::supervise::read_failed_release(*state) : std::nullopt;
    std::optional<std::filesystem::path> kept;
    updater::InstallTarget target { .bundle = updater.installed_bundle_path(),
        .executable = m_executable,
        .expected_bundle_id = m_bundle_id,
        .main_thread = m_main_thread,
        .log = *m_log,
        .refused_version = failed ? std::optional(failed->version) : std::nullopt };
    // Checked while m_executable still names the running version's files. The callback writes to
    // the local kept by reference, which is valid throughout the install_update call below; if it
    // is not set, kept stays empty and the restart goes unsupervised.
    if (ships_supervisor(m_executable))
        target.on_previous_kept = [&kept](std::filesystem::path const& folder) { kept = folder; };
    auto installed = TRY(updater::install_update(updater, target));
    if (!installed)
        return InstallOutcome::NothingNewer;
    // By now the new version is in place, so an error from the restart step is returned for an
    // installation that did succeed.
    TRY(m_restart({ .bundle = updater.installed_bundle_path(), .version = installed->version.to_string(), .kept_previous = kept }));
    return InstallOutcome::Restarting;
}

namespace {

// The previous version's supervisor starts the installed one and puts the
// previous one back if it does not start; without it (or when the command
// would not read back) the installed version starts unwatched.
void supervise_start(updater::relaunch::RelaunchPlan& plan, InstalledUpdate const& update, std::string const& from,
    std::chrono::milliseconds health_deadline)
{
    // Both conditions are needed: the supervisor runs from the kept folder, and its command is
    // built from the plan's own executable and arguments. A plan of another kind is left as it is.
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
    // The parse is only a trial: its result is dropped and the command goes into the plan as it
    // was built.
    if (updater::supervise::parse_supervisor_command(command))
        plan.supervisor = std::move(command);
}

}

std::shared_ptr<UpdateService> make_program_update_service(updater::UpdaterConfig config, updater::Version current,
    std::string bundle_id, std::filesystem::path executable, std::vector<std::string> command_line, MainThreadRunner& main_thread,
    updater::relaunch::EventLoop& loop, std::chrono::milliseconds health_deadline)
{
    auto log = std::make_shared<updater::log::UpdateLog>(updater::log::user_log_path());
    // The captures must be taken before the return below moves current, executable and log into
    // the service; built after those moves, the step would hold moved-from values. loop is
    // captured by reference and has to outlive the service.
    auto restart = [executable, command_line = std::move(command_line), &loop, log, from = current.to_string(),
                       health_deadline](InstalledUpdate const& update) -> Result<void> {
        // Static, so that the reference given to restart stays valid beyond this call.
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
    return std::make_shared<ProgramUpdateService>(std::move(config), std::move(current), std::move(bundle_id), std::move(executable),
        main_thread, std::move(log), std::move(restart));
}

}
