#pragma once

#include <chrono>
#include <corvalto/error.h>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// The supervisor's command line, as the program that installed an update
// writes it and the supervisor reads it.
namespace corvalto::updater::supervise {

// The supervisor's executable, shipped in the application folder.
inline constexpr char const* supervisor_file = "corvalto-supervisor";

// What the supervisor watches over.
struct SupervisedStart {
    std::filesystem::path bundle; // the application folder, now holding the new version
    std::filesystem::path program; // its executable, directly inside it
    std::filesystem::path kept; // the backup working directory holding the previous version
    std::string from_version; // the previous version
    std::string to_version; // the new version
    std::chrono::milliseconds deadline {};
    std::vector<std::string> arguments; // the program's, after its own name
};

// The supervisor of the previous version, in the folder an installation kept.
std::filesystem::path kept_supervisor(std::filesystem::path const& kept);

// `supervisor --bundle B --program P --kept K --from V --to V --deadline-ms N -- ARGS...`
std::vector<std::string> supervisor_command(std::filesystem::path const& supervisor, SupervisedStart const&);

// The reverse of supervisor_command, strictly: every option exactly once,
// absolute paths, the program directly inside the bundle, two versions, a
// deadline of 1 ms to 24 hours.
Result<SupervisedStart> parse_supervisor_command(std::span<std::string const> argv);

}
