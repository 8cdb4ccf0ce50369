#pragma once

#include "updater/platform/platform.h"
#include "updater/supervise/command.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The supervisor: starts the version an update installed, waits for it to
// report a healthy start, and puts the previous version back when it does not.
namespace corvalto::updater::supervise {

// What watching a start found.
struct StartVerdict {
    bool healthy { false };
    std::string failure; // why not, one sentence
    std::chrono::milliseconds took {};
};

// Starts `program` with `arguments` in a process group of its own, handing
// it the write end of a pipe under health_fd_variable, and waits for the
// healthy line. It fails when the program cannot start, exits, closes the pipe
// without the line, writes anything else, or stays silent until `deadline`.
// A program that failed is ended with its process group, and so is every
// other child of the calling process: the caller becomes a subreaper, so
// whatever the program started and left behind is among them.
StartVerdict watch_start(std::filesystem::path const& program, std::vector<std::string> const& arguments,
    std::chrono::milliseconds deadline);

// One step of a supervision, as the update log records it.
struct SupervisorEvent {
    std::string step; // "health": the new version's start; "rollback"
    std::string from_version;
    std::string to_version;
    std::chrono::milliseconds duration {};
    bool succeeded { false };
    std::string outcome; // what happened, or why it failed
};
using EventSink = std::function<void(SupervisorEvent const&)>;

struct SupervisorServices {
    // Puts the previous version back (swap, moves, administrator rights).
    platform::Platform& platform;
    // Starts the version in place after a rollback, unwatched.
    platform::Launcher& launcher;
    // Where the failed version is recorded (failed_release.h).
    std::optional<std::filesystem::path> state_folder;
};

// The whole supervision. While it runs it holds the kept folder's lock, so
// that no installation clears it. Healthy: the kept folder is removed.
// Otherwise the failed version is recorded, the previous version put back in
// the bundle's place, the kept folder (then holding the failed version)
// removed, and the previous version started with the same arguments. When
// the kept folder is missing or held by another process there is nothing to
// go back to: the new version is started unwatched. Each step is told to
// `tell`. Gives the exit status: 0 when the new version started healthy or
// the previous one is back, 1 otherwise.
int supervise(SupervisedStart const& start, SupervisorServices& services, EventSink const& tell);

}
