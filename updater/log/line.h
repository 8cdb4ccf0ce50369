#pragma once

#include <chrono>
#include <corvalto/error.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalto::updater::log {

// The steps of an update, one line each.
enum class Step {
    Check,
    Download,
    Verify,
    Install,
    Relaunch,
    Health, // how the new version's start went
    Rollback, // the previous version put back
};

std::string_view step_name(Step);

// What one line records.
struct Event {
    Step step;
    std::string from {}; // the version that runs the step; empty when unknown
    std::string to {}; // the version offered or installed; empty when none
    std::optional<uint64_t> bytes {};
    std::chrono::milliseconds duration {};
    // The failure's text exactly as the command reports it; none: the step succeeded.
    std::optional<std::string> failure {};
};

// The failure's text of a step's result, or none when it succeeded.
template<typename T>
std::optional<std::string> failure_of(Result<T> const& result)
{
    if (result)
        return std::nullopt;
    return result.error().message;
}

// One line: tab-separated `key=value` fields in a fixed order, ended by a
// line feed; "-" stands for an unknown or absent value:
//
//   time=2025-06-01T12:00:00.123Z  step=download  from=1.0.3  to=1.0.4  bytes=4821233  duration_ms=731  result=ok
//
// A failed step ends in `error=TEXT` instead of `result=ok`. The time is UTC
// (RFC 3339). Values are escaped (escape_value) and URLs lose their secrets
// (without_url_secrets), so one event is always one line.
std::string format_line(Event const&, std::chrono::system_clock::time_point when);

// Escapes a value for a line: backslash, tab, line feed and carriage return
// as \\ \t \n \r, other control characters and bytes that are not UTF-8 as
// \xHH. A value longer than `limit` bytes once escaped is cut there (between
// two characters) and ends in "...".
std::string escape_value(std::string_view, size_t limit = SIZE_MAX);

// `text` with the user information, the query and the fragment of each URL in
// it removed: a package address chosen by the server may carry a token.
std::string without_url_secrets(std::string_view text);

// The longest failure text a line keeps, escaped.
inline constexpr size_t max_failure_bytes = 4096;

}
