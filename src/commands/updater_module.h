#pragma once

// The updater as the program loads it. Its code, with the libraries only it
// uses (libcurl, libsodium, libarchive, libplist), is a module beside the
// program that the first update command loads: the window starts without
// them. The program and the module are built from one tree at once; what
// crosses between them is these C++ types.

#include "src/commands/dispatch.h"
#include "updater/relaunch/event_loop.h"
#include "updater/version/semver.h"

#include <chrono>
#include <corvalto/error.h>
#include <corvalto/main_thread.h>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvalto::commands {

// The module's file name, beside the program's executable.
inline constexpr char const* updater_module_file = "corvalto-updater.so";
// The one symbol it exports: an UpdaterModule.
inline constexpr char const* updater_module_symbol = "corvalto_updater_module";

// What the update commands are made from. `main_thread` and `loop` live as
// long as the program.
struct UpdateServiceSetup {
    nlohmann::json updater_section; // the settings' updater section, checked when the program was built
    updater::Version version; // the Application version
    std::string bundle_id; // the settings' identifier: the application folder must name it
    std::filesystem::path executable; // read at start, before any update could move the bundle
    std::vector<std::string> command_line; // passed on unchanged to a relaunched instance
    MainThreadRunner& main_thread;
    updater::relaunch::EventLoop& loop;
    std::chrono::milliseconds health_deadline; // how long an installed version has to report a healthy start
};

struct UpdaterModule {
    // The update commands as the program runs them: the updater for the
    // check and the download, the installer over the bundle the executable
    // belongs to, and a restart through the event loop.
    Result<std::shared_ptr<UpdateService>> (*make_update_service)(UpdateServiceSetup const& setup);
    // For the program after its event loop ended: when an installed update
    // asked for the restart, starts the new version and ends the process;
    // otherwise returns.
    void (*relaunch_if_requested)();
};

}
