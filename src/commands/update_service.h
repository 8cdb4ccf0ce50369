#pragma once

#include "src/commands/dispatch.h"
#include "updater/log/update_log.h"
#include "updater/relaunch/relaunch.h"
#include "updater/updater.h"

#include <chrono>
#include <corvalto/main_thread.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvalto::commands {

// What the restart needs to know of an installed update.
struct InstalledUpdate {
    std::filesystem::path bundle;
    std::string version; // the installed one
    // The folder holding the previous version, kept until the new one
    // reports a healthy start (none: nothing kept, nothing to go back to).
    std::optional<std::filesystem::path> kept_previous;
};

// The self-updater behind the update commands. Every call creates its own
// updater from the settings read at start, the Application version and the
// executable path computed at start.
class ProgramUpdateService final : public UpdateService {
public:
    // Asks the shell to end the program and start the installed one. The
    // program's step does not return (updater::relaunch::restart).
    using RestartStep = std::function<Result<void>(InstalledUpdate const&)>;

    // `main_thread` runs the replacement with administrator rights; it lives
    // as long as the program. `log` gets a line for each step of each command.
    ProgramUpdateService(updater::UpdaterConfig config, updater::Version current, std::string bundle_id, std::filesystem::path executable,
        MainThreadRunner& main_thread, std::shared_ptr<updater::log::UpdateLog> log,
        RestartStep restart);

    Result<std::optional<std::string>> check_for_update() override;
    Result<InstallOutcome> install_update() override;

private:
    Result<updater::Updater> make_updater() const;

    updater::UpdaterConfig m_config;
    updater::Version m_current;
    std::string m_bundle_id;
    std::filesystem::path m_executable;
    MainThreadRunner& m_main_thread;
    std::shared_ptr<updater::log::UpdateLog> m_log;
    RestartStep m_restart;
};

// The update commands as the program runs them: the updater for the check
// and the download, the installer over the bundle the running executable
// belongs to (which must name `bundle_id`), and a restart through the shell's
// event loop. `executable` is the path read at start, before any update could
// move the bundle. When the previous version was kept, its supervisor starts
// the new one and gives it `health_deadline` to report a healthy start.
// `main_thread` and `loop` live as long as the program.
std::shared_ptr<UpdateService> make_program_update_service(updater::UpdaterConfig config, updater::Version current,
    std::string bundle_id, std::filesystem::path executable, std::vector<std::string> command_line, MainThreadRunner& main_thread,
    updater::relaunch::EventLoop& loop, std::chrono::milliseconds health_deadline);

}
