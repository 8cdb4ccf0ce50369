#pragma once

// The verbs other than verify are modules beside the tool
// (corvalto-update-VERB.so), each linking only the libraries its verb uses;
// the tool loads a verb's module when that verb runs.

#include "verbs.h"

#include <corvalto/error.h>
#include <string_view>

namespace corvalto::tool {

// The symbol `name` of the module of `verb`, loaded from the folder of the
// running executable, never from a search path.
Result<void*> verb_module_symbol(std::string_view verb, char const* name);

// Runs the verb of a module. A module that cannot be loaded is a failure:
// one line on stderr, exit status 1.
int run_verb_module(std::string_view verb, ParsedOptions const& options);

}
