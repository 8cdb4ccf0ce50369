#pragma once

#include <span>
#include <string_view>

namespace corvalto::tool {

// Exit codes shared by every verb.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

class ParsedOptions;
struct Option;

// Each verb gets its options parsed against its own table.
using Verb = int (*)(ParsedOptions const& options);

int verify(ParsedOptions const& options);
int check(ParsedOptions const& options);
int download(ParsedOptions const& options);
int install(ParsedOptions const& options);
int update(ParsedOptions const& options);

// A verb as the command line knows it: its options both parse the arguments
// and make the usage line and the help, so the two cannot drift apart.
struct VerbSpec {
    std::string_view name;
    std::string_view summary; // one line, for the tool's own help
    std::string_view description; // what it does, for the verb's help
    std::span<Option const> options;
    Verb run;
};

// Every verb, in the order the help lists them.
std::span<VerbSpec const> verb_table();

}
