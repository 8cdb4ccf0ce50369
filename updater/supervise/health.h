#pragma once

#include <charconv>
#include <climits>
#include <optional>
#include <string_view>

// How a freshly installed program tells the supervisor that started it that
// it came up: the write end of a pipe the supervisor made, inherited under the
// number this environment variable names, carries one line.
namespace corvalto::updater::supervise {

inline constexpr char const* health_fd_variable = "CORVALTO_HEALTH_FD";
inline constexpr std::string_view healthy_line = "healthy\n";

// The descriptor number in the variable's text: decimal digits only, no sign,
// no leading zero, above the standard streams and within an int.
inline std::optional<int> parse_health_fd(std::string_view text)
{
    if (text.empty() || text.front() == '0')
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    int number = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number <= 2)
        return std::nullopt;
    return number;
}

}
