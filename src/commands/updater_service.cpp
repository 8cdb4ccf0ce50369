/*
 * Carries out the check and install commands through the updater library and leaves the restart to
 * a step supplied by the caller. Both commands begin in make_updater, so each call works on its
 * own updater and shares only the constructor's values. The restart step runs only after the
 * library has returned an installed release.
 */
#include "src/commands/updater_service.h"

#include "updater/update.h"

namespace corvalto::commands {

UpdaterService::UpdaterService(updater::UpdaterConfig config, updater::Version current, std::string bundle_id,
    std::filesystem::path executable, updater::platform::MainThreadRunner& main_thread,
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

Result<updater::Updater> UpdaterService::make_updater() const
{
    auto updater = updater::Updater::create(m_config, m_current, m_executable);
    // Without an updater the check the command begins with cannot run.
    if (!updater)
        m_log->record({ .step = updater::log::Step::Check, .from = m_current.to_string(), .failure = updater.error().message });
    return updater;
}

Result<std::optional<std::string>> UpdaterService::check_for_update()
{
    auto updater = TRY(make_updater());
    auto release = TRY(updater::check_for_update(updater, *m_log));
    // No release is a success with an empty value, which callers can tell from a failed check.
    if (!release)
        return std::optional<std::string>();
    return std::optional<std::string>(release->version.to_string());
}

Result<InstallOutcome> UpdaterService::install_update()
{
    auto updater = TRY(make_updater());
    auto installed = TRY(updater::install_update(updater,
        { .bundle = updater.installed_bundle_path(),
            .executable = m_executable,
            .expected_bundle_id = m_bundle_id,
            .main_thread = m_main_thread,
            .log = *m_log }));
    if (!installed)
        return InstallOutcome::NothingNewer;
    // The release is already installed here, so a failed restart request is reported as the
    // command's error without undoing it.
    TRY(m_restart(*installed));
    return InstallOutcome::Restarting;
}

}
