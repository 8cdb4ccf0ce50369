#pragma once

#include <span>
#include <string_view>

namespace corvalto::tool {

// Exit codes shared by every verb.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Each verb gets the arguments after its own name.
using Verb = int (*)(std::span<char const* const> args);

int verify(std::span<char const* const> args);
int check(std::span<char const* const> args);
int download(std::span<char const* const> args);
int install(std::span<char const* const> args);
int update(std::span<char const* const> args);

}
