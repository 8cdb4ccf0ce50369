#pragma once

#include "src/commands/updater_module.h"

#include <atomic>
#include <corvalto/error.h>
#include <filesystem>
#include <memory>
#include <mutex>

namespace corvalto::commands {

// Loads the updater module on first use and keeps it loaded. The module's
// file is opened when the loader is made, at start: what is loaded later is
// the module installed with the running program, even after an update has
// put another bundle in its place.
class UpdaterModuleLoader {
public:
    // The module beside `executable`; an empty path: there is none to load.
    explicit UpdaterModuleLoader(std::filesystem::path const& executable);
    ~UpdaterModuleLoader();
    UpdaterModuleLoader(UpdaterModuleLoader const&) = delete;
    UpdaterModuleLoader& operator=(UpdaterModuleLoader const&) = delete;

    // From any thread. Once loaded, the module stays; a failure is retried
    // by the next call.
    Result<UpdaterModule const*> load();
    // The module when a call has loaded it, else null.
    UpdaterModule const* loaded() const { return m_loaded.load(std::memory_order_acquire); }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    int m_open_error = 0;
    std::mutex m_mutex;
    std::atomic<UpdaterModule const*> m_loaded { nullptr };
};

// The update commands, made by the module the first time one of them runs.
// `loader` lives as long as the program.
std::shared_ptr<UpdateService> make_lazy_update_service(UpdaterModuleLoader& loader, UpdateServiceSetup setup);

}
