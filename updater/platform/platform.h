#pragma once

#include <corvalto/error.h>
#include <corvalto/main_thread.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The operating-system services the installer and the relaunch use, one small
// interface each, so that every one of them can be replaced by a test double.
namespace corvalto::updater::platform {

// A refused move carries the system's error number (Error::code): the
// installer decides what to do next from the exact error (permission denied,
// cross-device...).
class Swapper {
public:
    virtual ~Swapper() = default;
    // Atomically exchanges the two paths (both must exist).
    virtual Result<void> exchange(std::filesystem::path const& a, std::filesystem::path const& b) = 0;
};

class Mover {
public:
    virtual ~Mover() = default;
    // A plain rename(2).
    virtual Result<void> move(std::filesystem::path const& from, std::filesystem::path const& to) = 0;
};

class Toucher {
public:
    virtual ~Toucher() = default;
    // Runs `touch PATH` and waits for it; the outcome does not matter.
    virtual void touch(std::filesystem::path const& path) = 0;
};

// What the elevated replacement works on: three absolute paths, and the
// installed bundle's owner and group, which the new tree takes.
struct ElevatedMove {
    std::filesystem::path staging;
    std::filesystem::path bundle;
    std::filesystem::path backup;
    unsigned owner {};
    unsigned group {};
    // Set to keep the replaced tree: it goes to `backup`, handed to this user
    // and group (the installing user's), instead of being removed.
    std::optional<std::pair<unsigned, unsigned>> keep_previous_for {};
};

class ElevatedRunner {
public:
    virtual ~ElevatedRunner() = default;
    // Replaces `bundle` by `staging` with administrator rights, asking for the
    // password. True only when the script ran and ended with status 0; why
    // not is never shown, so there is no text to give.
    // Runs on the main thread: the system prompt belongs to it.
    [[nodiscard]] virtual bool run(ElevatedMove const& move) = 0;
};

struct CommandOutcome {
    int exit_status { -1 }; // -1 when the program did not exit normally
    std::string output; // standard output and standard error together
};

class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts argv[0] with argv (no PATH search) and does not wait; why it
    // could not be started otherwise.
    virtual Result<void> spawn(std::vector<std::string> const& argv) = 0;
    // Starts argv[0] with argv, waits, and returns its status and output;
    // why it could not be started or waited for otherwise.
    virtual Result<CommandOutcome> run(std::vector<std::string> const& argv) = 0;
};

// Everything Install needs from the system.
struct Platform {
    Swapper& swapper;
    Mover& mover;
    Toucher& toucher;
    ElevatedRunner& elevated;
    MainThreadRunner& main_thread;
    // The user's home directory, when known (last place to rescue the old bundle).
    std::optional<std::filesystem::path> home_dir;
};

}
