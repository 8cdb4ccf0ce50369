#include "src/commands/updater_service.h"

#include "updater/update.h"

namespace corvalto::commands {

UpdaterService::UpdaterService(updater::UpdaterConfig config, updater::Version current,
    std::filesystem::path executable, updater::platform::MainThreadRunner& main_thread, RestartStep restart)
    : m_config(std::move(config))
    , m_current(std::move(current))
    , m_executable(std::move(executable))
    , m_main_thread(main_thread)
    , m_restart(std::move(restart))
{
}

Result<updater::Updater> UpdaterService::make_updater() const
{
    return updater::Updater::create(m_config, m_current, m_executable);
}

Result<std::optional<std::string>> UpdaterService::check_for_update()
{
    auto updater = TRY(make_updater());
    auto release = TRY(updater.check());
    if (!release)
        return std::optional<std::string>();
    return std::optional<std::string>(release->version.to_string());
}

Result<InstallOutcome> UpdaterService::install_update()
{
    auto updater = TRY(make_updater());
    auto installed = TRY(updater::install_update(updater,
        { .bundle = updater.installed_bundle_path(), .executable = m_executable, .main_thread = m_main_thread }));
    if (!installed)
        return InstallOutcome::NothingNewer;
    TRY(m_restart());
    return InstallOutcome::Restarting;
}

}
