#pragma once

#include "updater/log/line.h"

#include <atomic>
#include <chrono>
#include <corvalto/error.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvalto::updater::log {

// The program's folder in the user's state folder, after the XDG Base
// Directory rules: XDG_STATE_HOME/corvalto when XDG_STATE_HOME is an absolute
// path (a relative one is ignored), else HOME/.local/state/corvalto; none
// when `home` is not absolute either. The update log and the record of a
// release that did not start live there.
std::optional<std::filesystem::path> state_folder(char const* xdg_state_home, std::optional<std::filesystem::path> const& home);

// The state folder of the user running this process: the environment's
// XDG_STATE_HOME, and HOME or the user database's home folder.
std::optional<std::filesystem::path> user_state_folder();

// Where the log lives, after the XDG Base Directory rules:
// XDG_STATE_HOME/corvalto/update.log when XDG_STATE_HOME is an absolute path
// (a relative one is ignored), else HOME/.local/state/corvalto/update.log.
// `home` must be absolute too.
Result<std::filesystem::path> log_path(char const* xdg_state_home, std::optional<std::filesystem::path> const& home);

// The log of the user running this process: the environment's
// XDG_STATE_HOME, and HOME or the user database's home folder.
Result<std::filesystem::path> user_log_path();

// The log turns to a new file once it would grow past this; the one before
// is kept as update.log.1.
inline constexpr uint64_t default_rotation_bytes = 1024 * 1024;

// The update log: one line per step (format_line). Programs and tools may
// write one log at once: each line is appended under a lock on the log's
// folder, in one write, and flushed before record returns.
class UpdateLog {
public:
    // `path` is where the log goes, or why there is none.
    explicit UpdateLog(Result<std::filesystem::path> path, uint64_t rotation_bytes = default_rotation_bytes);

    // Logs the event, now. Logging never fails an update: a log that cannot
    // be written is said once on stderr (per UpdateLog) and the step goes on.
    void record(Event const&);

    // Appends one line (format_line's) and flushes it; rotates first when
    // the line would take the log past its size.
    Result<void> append(std::string_view line) const;

    Result<std::filesystem::path> const& path() const { return m_path; }

private:
    Result<std::filesystem::path> m_path;
    uint64_t m_rotation_bytes;
    std::atomic<bool> m_failure_reported { false };
};

// How long a step takes.
class Stopwatch {
public:
    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
    }

private:
    std::chrono::steady_clock::time_point m_start { std::chrono::steady_clock::now() };
};

}
