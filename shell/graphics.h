#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvalto::shell {

// Whether `devices` holds a GPU render node (renderD*) that this process may
// open for reading and writing. It is not opened: opening a render node can
// wake a sleeping GPU.
bool has_gpu_render_node(std::filesystem::path const& devices = "/dev/dri");

// has_gpu_render_node() for this machine, looked at once by the first call,
// so that start-up and the web view decide alike.
bool machine_has_gpu();

// A variable of the process environment; no value: not set.
struct EnvironmentVariable {
    std::string name;
    std::optional<std::string> value;

    bool operator==(EnvironmentVariable const&) const = default;
};

// Without a GPU (`gpu` false), the GL that GTK and the engine set up at start
// runs on Mesa's software rasteriser, and nothing the window shows needs it:
// the web view then paints without GL compositing (MainWindow). These
// switches keep both off it. GTK reads them when it initialises, the engine
// when it starts its processes, which inherit them. They go into the process
// environment, so call this before any other thread runs and before GTK
// initialises; with a GPU nothing changes. Returns what the environment held
// under those names before, for the programs started on the user's behalf
// (restored_environment).
std::vector<EnvironmentVariable> switch_off_gl(bool gpu);

// `environment` (NAME=VALUE entries) with each of `restored` as it was: set
// to its value, or removed.
std::vector<std::string> restored_environment(std::vector<std::string> environment,
    std::span<EnvironmentVariable const> restored);

}
