#pragma once

#include <span>
#include <string>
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

// The verb the tool runs itself.
int verify(ParsedOptions const& options);

// The verbs of the modules, each behind its module's entry below.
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
    // The verb when the tool runs it itself; none: the verb is the module
    // corvalto-update-NAME.so beside the tool, loaded when it runs.
    Verb run = nullptr;
};

// Every verb, in the order the help lists them.
std::span<VerbSpec const> verb_table();

// Each verb module exports its verb under this name.
inline constexpr char const* verb_module_entry = "corvalto_update_verb";
extern "C" [[gnu::visibility("default")]] int corvalto_update_verb(ParsedOptions const& options);

// The update module also tells the help where the verb installs when no
// --bundle is given: the application folder around the tool, or
// "unavailable: " and why, found exactly as the verb finds it.
inline constexpr char const* bundle_default_entry = "corvalto_update_bundle_default";
extern "C" [[gnu::visibility("default")]] void corvalto_update_bundle_default(std::string& text);

}
