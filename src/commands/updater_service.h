#pragma once

#include "src/commands/dispatch.h"
#include "updater/log/update_log.h"
#include "updater/platform/platform.h"
#include "updater/updater.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace corvalto::commands {

// The self-updater behind the update commands. Every call creates its own
// updater from the settings read at start, the Application version and the
// executable path computed at start.
class UpdaterService final : public UpdateService {
public:
    // Asks the shell to end the program and start `installed`. It returns
    // only when the request could not be made.
    using RestartStep = std::function<Result<void>(updater::ReleaseDescription const& installed)>;

    // `main_thread` runs the replacement with administrator rights; it lives
    // as long as the program. `log` gets a line for each step of each command.
    UpdaterService(updater::UpdaterConfig config, updater::Version current, std::string bundle_id, std::filesystem::path executable,
        updater::platform::MainThreadRunner& main_thread, std::shared_ptr<updater::log::UpdateLog> log,
        RestartStep restart);

    Result<std::optional<std::string>> check_for_update() override;
    Result<InstallOutcome> install_update() override;

private:
    Result<updater::Updater> make_updater() const;

    updater::UpdaterConfig m_config;
    updater::Version m_current;
    std::string m_bundle_id;
    std::filesystem::path m_executable;
    updater::platform::MainThreadRunner& m_main_thread;
    std::shared_ptr<updater::log::UpdateLog> m_log;
    RestartStep m_restart;
};

}
