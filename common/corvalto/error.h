#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace corvalto {

// A failure carries exactly one message text. That text reaches the page byte
// for byte, so nothing above the place that fails may reword it.
struct Error {
    std::string message;
};

template<typename T>
using Result = std::expected<T, Error>;

// Makes failing explicit: `return fail("...")` can never be mistaken for a
// successful string result.
inline std::unexpected<Error> fail(std::string message)
{
    return std::unexpected(Error { std::move(message) });
}

// An operating-system failure: the system's description, then the number.
inline std::string os_error_text(int code)
{
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

inline std::unexpected<Error> fail_os(int code = errno)
{
    return fail(os_error_text(code));
}

}

// Passes an error on unchanged: `auto v = TRY(parse(x));`
#define TRY(expr)                                            \
    __extension__({                                          \
        auto&& _try_result = (expr);                         \
        if (!_try_result)                                    \
            return std::unexpected(std::move(_try_result).error()); \
        std::move(_try_result).value();                      \
    })

// For steps whose success carries no value.
#define TRY_VOID(expr)                                       \
    do {                                                     \
        auto&& _try_result = (expr);                         \
        if (!_try_result)                                    \
            return std::unexpected(std::move(_try_result).error()); \
    } while (0)
