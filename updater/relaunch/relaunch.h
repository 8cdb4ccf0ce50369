#pragma once

#include "updater/platform/platform.h"
#include "updater/relaunch/event_loop.h"

#include <corvalto/error.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvalto::updater::relaunch {

// How the new instance is started.
struct RelaunchPlan {
    enum class Kind {
        Nothing, // the running executable is unknown: exit without starting anything
        Bundle, // `open -n BUNDLE --args ...`, else Contents/MacOS/<CFBundleExecutable>
        Direct, // the executable itself
    };
    Kind kind { Kind::Nothing };
    std::vector<std::string> open_command;
    std::filesystem::path info_plist;
    std::filesystem::path macos_dir;
    std::filesystem::path executable;
    std::vector<std::string> arguments; // the program's arguments after the first
    // When set, the command of a supervisor started instead (its first item
    // the executable), which starts the new instance itself. The rest of the
    // plan is what starts when the supervisor cannot.
    std::vector<std::string> supervisor;
    // Told whether the new instance started, just before this process ends.
    std::function<void(Result<void> const&)> on_launched {};
};

// `executable` is the program's path as found when the updater was created;
// `argv` its whole command line (the first argument is dropped).
RelaunchPlan plan_relaunch(std::optional<std::filesystem::path> const& executable, std::span<std::string const> argv);

// The text value of "CFBundleExecutable" in an Info.plist (XML or binary).
std::optional<std::string> bundle_executable(std::filesystem::path const& info_plist);

inline constexpr char const* unknown_executable_message = "The running program's path is unknown, so nothing was started.";
inline constexpr char const* not_started_message = "The new version could not be started.";

// Starts the new instance as the plan says, or its supervisor (saying on the
// standard error when that fails and the instance starts without it); why
// nothing could be started otherwise.
Result<void> launch(RelaunchPlan const&, platform::Launcher&);

// Starts the new instance, tells the plan's on_launched, and ends this
// process: with status 0 once the new instance has started, otherwise with
// status 1 after saying why on the standard error.
[[noreturn]] void relaunch(RelaunchPlan const&, platform::Launcher&);

enum class RestartPath {
    ThroughLoop, // the loop will end and relaunch; the caller parks
    Here, // relaunch on the calling thread now
};

// Marks the restart (with the plan the loop will relaunch) and, off the main
// thread, asks the loop to exit with restart_exit_code.
RestartPath request_restart(EventLoop&, RelaunchPlan const&);

// Ends the program and starts the new version; never returns. From a worker
// thread the loop ends first and this thread sleeps for ever.
[[noreturn]] void restart(EventLoop&, RelaunchPlan const&, platform::Launcher&);

// For the program after its event loop ended: the plan of a requested restart.
std::optional<RelaunchPlan> requested_restart();

}
