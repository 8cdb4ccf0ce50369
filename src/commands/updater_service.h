#pragma once

#include "src/commands/dispatch.h"
#include "updater/updater.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace corvalto::commands {

// The self-updater behind the update commands. Every call creates its own
// updater from the settings read at start, the Application version and the
// executable path computed at start.
class UpdaterService final : public UpdateService {
public:
    // Installs the verified package over the running bundle.
    using InstallStep = std::function<Result<void>(updater::ReleaseDescription const&, std::vector<uint8_t> package)>;
    // Asks the shell to end the program and start the installed one. It
    // returns only when the request could not be made.
    using RestartStep = std::function<Result<void>()>;

    UpdaterService(updater::UpdaterConfig config, updater::Version current, std::filesystem::path executable,
        InstallStep install, RestartStep restart);

    Result<std::optional<std::string>> check_for_update() override;
    Result<InstallOutcome> install_update() override;

private:
    Result<updater::Updater> make_updater() const;

    updater::UpdaterConfig m_config;
    updater::Version m_current;
    std::filesystem::path m_executable;
    InstallStep m_install;
    RestartStep m_restart;
};

}
