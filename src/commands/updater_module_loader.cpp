/*
 * Puts off loading the updater's shared module until an update command needs it. The loader opens
 * the file in its constructor and loads it through that descriptor later; LazyUpdateService has
 * the module build the real service once, then forwards each command to it. Locks are taken in one
 * order, the service's before the loader's.
 */
#include "src/commands/updater_module_loader.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace corvalto::commands {

namespace {

class LazyUpdateService final : public UpdateService {
public:
    LazyUpdateService(UpdaterModuleLoader& loader, UpdateServiceSetup setup)
        : m_loader(loader)
        , m_setup(std::move(setup))
    {
    }

    Result<std::optional<std::string>> check_for_update() override
    {
        auto service = TRY(real_service());
        return service->check_for_update();
    }

    Result<InstallOutcome> install_update() override
    {
        auto service = TRY(real_service());
        return service->install_update();
    }

private:
    // m_service is set only when both steps succeed, so after a failure the next command tries
    // again. The caller gets its own shared pointer, and the command itself runs outside the lock.
    Result<std::shared_ptr<UpdateService>> real_service()
    {
        std::lock_guard lock(m_mutex);
        if (!m_service) {
            auto module = TRY(m_loader.load());
            m_service = TRY(module->make_update_service(m_setup));
        }
        return m_service;
    }

    UpdaterModuleLoader& m_loader;
    UpdateServiceSetup m_setup;
    std::mutex m_mutex;
    std::shared_ptr<UpdateService> m_service;
};

std::string cannot_load(std::filesystem::path const& path, std::string_view why)
{
    return "the updater could not be loaded from " + path.string() + ": " + std::string(why);
}

std::string_view dl_failure()
{
    // Reading dlerror clears it, so the text is fetched once and then tested.
    char const* text = dlerror();
    return text ? text : "unknown failure";
}

}

UpdaterModuleLoader::UpdaterModuleLoader(std::filesystem::path const& executable)
{
    // Without this return m_path would be a bare file name, looked up in the working directory.
    if (executable.empty()) {
        m_open_error = ENOENT;
        return;
    }
    m_path = executable.parent_path() / updater_module_file;
    m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        m_open_error = errno;
}

UpdaterModuleLoader::~UpdaterModuleLoader()
{
    if (m_fd >= 0)
        close(m_fd);
}

Result<UpdaterModule const*> UpdaterModuleLoader::load()
{
    std::lock_guard lock(m_mutex);
    // Tested under the lock, so of two threads arriving together one loads and the other finds its
    // result.
    if (auto const* module = loaded())
        return module;
    if (m_fd < 0)
        return fail(cannot_load(m_path, std::strerror(m_open_error)));
    // The file opened at start, by its descriptor: never a search path.
    auto const opened = "/proc/self/fd/" + std::to_string(m_fd);
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a command.
    void* handle = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return fail(cannot_load(m_path, dl_failure()));
    auto const* module = static_cast<UpdaterModule const*>(dlsym(handle, updater_module_symbol));
    if (!module)
        return fail(cannot_load(m_path, dl_failure()));
    // Pairs with the acquire in loaded(), which reads without the mutex.
    m_loaded.store(module, std::memory_order_release);
    return module;
}

std::shared_ptr<UpdateService> make_lazy_update_service(UpdaterModuleLoader& loader, UpdateServiceSetup setup)
{
    return std::make_shared<LazyUpdateService>(loader, std::move(setup));
}

}
