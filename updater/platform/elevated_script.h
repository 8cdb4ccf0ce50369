#pragma once

#include "updater/platform/platform.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The texts of the replacement with administrator rights. Pure functions, so
// every byte of them can be checked without a password prompt.
namespace corvalto::updater::platform {

// The swap program run by osascript: prints "swapped" or "failed".
extern std::string_view const swap_program_js;

// Wraps `text` in single quotes for /bin/sh; each single quote inside becomes '\''.
std::string shell_quote(std::string_view text);

// A path as text, with invalid UTF-8 sequences replaced by U+FFFD.
std::string path_text(std::filesystem::path const& path);

// The shell script that swaps `staging` and `bundle` as root, falling back to
// plain moves through `backup`; `swap_command` is the shell text of a command
// that, given the two paths, prints "swapped" or "failed". With
// `keep_previous_for`, the replaced tree ends at `backup`, given to that user
// and group, instead of being removed.
std::string replacement_script(std::string_view swap_command, std::filesystem::path const& staging,
    std::filesystem::path const& bundle, std::filesystem::path const& backup,
    std::optional<std::pair<unsigned, unsigned>> keep_previous_for = {});

// The macOS script: the swap runs through `osascript -l JavaScript` with `js`.
std::string elevated_script(std::string_view js, std::filesystem::path const& staging,
    std::filesystem::path const& bundle, std::filesystem::path const& backup);

// The same script with a swap helper program in place of osascript.
std::string helper_script(std::filesystem::path const& helper, ElevatedMove const& move);

// The script as an AppleScript string literal inside "do shell script".
std::string applescript_literal(std::string_view text);
std::string applescript_source(std::string_view script);

// The command line that runs the helper script as root through polkit.
std::vector<std::string> pkexec_command(std::filesystem::path const& helper, ElevatedMove const& move);

}
