#include "shell/graphics.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace corvalto::shell {

namespace {

// GDK_GL=disable: GDK looks for no GL visuals when it opens the display and
// makes no GL context. WEBKIT_DISABLE_DMABUF_RENDERER: the engine does not
// set up its DMA-BUF renderer, which only serves GL compositing.
// WEBKIT_WEB_RENDER_DEVICE_FILE names the render node the engine hands to its
// web processes; given one, the window process does not start EGL (and Mesa,
// and LLVM) to look for it. The name is of no device: only root can create
// one under /dev, and a web process that opens it finds none, as it would
// have found none by looking.
struct Switch {
    char const* name;
    char const* value;
};
constexpr Switch gl_switches[] = {
    { "GDK_GL", "disable" },
    { "WEBKIT_DISABLE_DMABUF_RENDERER", "1" },
    { "WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none" },
};

}

bool has_gpu_render_node(std::filesystem::path const& devices)
{
    std::error_code error;
    std::filesystem::directory_iterator entry(devices, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        auto const& path = entry->path();
        bool const render_node = path.filename().native().starts_with("renderD");
        if (render_node && ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0)
            return true;
    }
    return false;
}

bool machine_has_gpu()
{
    static bool const found = has_gpu_render_node();
    return found;
}

std::vector<EnvironmentVariable> switch_off_gl(bool gpu)
{
    std::vector<EnvironmentVariable> before;
    if (gpu)
        return before;
    for (auto const& [name, value] : gl_switches) {
        auto const* held = std::getenv(name);
        before.push_back({ name, held ? std::optional<std::string>(held) : std::nullopt });
        ::setenv(name, value, 1);
    }
    return before;
}

std::vector<std::string> restored_environment(std::vector<std::string> environment,
    std::span<EnvironmentVariable const> restored)
{
    for (auto const& variable : restored) {
        std::erase_if(environment, [&](std::string const& entry) {
            return entry.starts_with(variable.name) && entry.size() > variable.name.size()
                && entry[variable.name.size()] == '=';
        });
        if (variable.value)
            environment.push_back(variable.name + "=" + *variable.value);
    }
    return environment;
}

}
