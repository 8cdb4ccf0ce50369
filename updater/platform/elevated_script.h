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

// GNU mv's -T keeps a folder that appears at the target from taking the
// source inside it; BSD mv (macOS) has no such option and moves with -f alone.
enum class MoveDialect { Gnu,
    Bsd };

// The shell script that, as root, gives the staging tree the bundle's owner
// and group, then swaps it with the bundle, falling back to plain moves
// through the backup path; `swap_command` is the shell text of a command
// that, given the two paths, prints "swapped" or "failed". It ends with
// status 0 once the new tree is in place, whether or not the old tree could
// then be removed (the installation reports that as a cleanup failure), and
// with status 1, the staging tree removed, when it is not. With the move's
// `keep_previous_for`, the replaced tree ends at the backup path, given to
// that user and group, instead of being removed.
std::string replacement_script(std::string_view swap_command, ElevatedMove const& move, MoveDialect);

// The macOS script: the swap runs through `osascript -l JavaScript` with `js`.
std::string elevated_script(std::string_view js, ElevatedMove const& move);

// The same script with a swap helper program in place of osascript.
std::string helper_script(std::filesystem::path const& helper, ElevatedMove const& move);

// The script as an AppleScript string literal inside "do shell script".
std::string applescript_literal(std::string_view text);
std::string applescript_source(std::string_view script);

// The command line that runs the helper script as root through polkit.
std::vector<std::string> pkexec_command(std::filesystem::path const& helper, ElevatedMove const& move);

}
