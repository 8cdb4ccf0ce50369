#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace corvalto {

// A failure carries exactly one message text. That text reaches the page byte
// for byte, so nothing above the place that fails may reword it.
struct [[nodiscard]] Error {
    std::string message;
    // The system's error number when the system refused (fail_os), else 0:
    // for the callers that choose what to do next by the kind of failure.
    int code { 0 };
};

// The outcome of every step that can fail. A distinct type only so that a
// dropped result is a compile-time warning (an error in CI builds).
template<typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(std::expected<T, Error> const& other)
        : std::expected<T, Error>(other)
    {
    }
    Result(std::expected<T, Error>&& other)
        : std::expected<T, Error>(std::move(other))
    {
    }
};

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
    return std::unexpected(Error { os_error_text(code), code });
}

}

// Passes an error on unchanged and yields the value (nothing for a
// Result<void>): `auto v = TRY(parse(x));`, `TRY(flush());`.
#define TRY(expr)                                                    \
    __extension__({                                                  \
        auto&& _try_result = (expr);                                 \
        static_assert(!std::is_lvalue_reference_v<decltype((expr))>, \
            "TRY takes the result of a call, not a stored result");  \
        if (!_try_result)                                            \
            return std::unexpected(std::move(_try_result).error());  \
        std::move(_try_result).value();                              \
    })
