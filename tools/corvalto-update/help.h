#pragma once

// The usage line and the help of the tool and of each verb, made from the
// verb table that also parses the arguments.

#include "verbs.h"

#include <string>

namespace corvalto::tool {

// "corvalto-update check [--endpoint URL]... [--current VERSION] ..."
std::string usage_line(VerbSpec const& verb);

// The verb's help on stdout: usage, what it does, its options with the
// defaults this build has, the exit statuses.
int print_verb_help(VerbSpec const& verb);

// The tool's help on stdout: usage and the verbs.
int print_tool_help();

// The tool's own version: the Application version it was built as.
int print_tool_version();

// The tool's usage on stderr, for a command line that names no known verb.
int report_tool_usage();

}
