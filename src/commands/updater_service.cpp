#include "src/commands/updater_service.h"

namespace corvalto::commands {

UpdaterService::UpdaterService(updater::UpdaterConfig config, updater::Version current,
    std::filesystem::path executable, InstallStep install, RestartStep restart)
    : m_config(std::move(config))
    , m_current(std::move(current))
    , m_executable(std::move(executable))
    , m_install(std::move(install))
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
    auto release = TRY(updater.check());
    if (!release)
        return InstallOutcome::NothingNewer;
    // Nobody watches the download's progress.
    auto package = TRY(updater::download_and_verify(*release, [](size_t, std::optional<uint64_t>) {}, [] {}));
    TRY(m_install(*release, std::move(package)));
    TRY(m_restart());
    return InstallOutcome::Restarting;
}

}
