#pragma once

#include "src/commands/update_service.h"
#include "updater/relaunch/relaunch.h"

#include <chrono>
#include <corvalto/main_thread.h>
#include <filesystem>
#include <memory>

namespace corvalto::commands {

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
