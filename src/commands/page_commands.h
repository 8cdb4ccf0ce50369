#pragma once

#include "shell/bridge/page_bridge.h"
#include "src/commands/dispatch.h"
#include "src/commands/updater_module_loader.h"
#include "updater/relaunch/event_loop.h"
#include "updater/version/semver.h"

#include <corvalto/error.h>
#include <corvalto/settings.h>
#include <filesystem>
#include <string>

namespace corvalto::commands {

// Everything a page needs to call the program's commands: the access policy
// from the compiled-in grants, the dispatch with the real update service
// (loaded by the first update command), and the page bridge on `view`. Main thread, before the view's first load.
// The policy and dispatch live for the rest of the program.
struct PageCommandsSetup {
    Settings const& settings;
    updater::Version version; // the Application version
    std::filesystem::path executable; // read at start
    std::vector<std::string> command_line; // passed on unchanged to a relaunched instance
    shell::policy::LocalOrigin local_origin;
    std::string window_label;
    MainThreadRunner& main_thread;
    updater::relaunch::EventLoop& loop;
    TaskPool& update_tasks; // where the update commands run; joined at exit by its owner
    UpdaterModuleLoader& updater_module; // lives as long as the program
    std::chrono::milliseconds health_deadline; // how long an installed version has to report a healthy start
};

Result<void> attach_page_commands(WebKitWebView* view, PageCommandsSetup setup);

}
