#include "verb_module.h"

#include "options.h"

#include "updater/platform/system_platform.h"

#include <cstdio>
#include <dlfcn.h>
#include <string>

namespace corvalto::tool {

Result<void*> verb_module_symbol(std::string_view verb, char const* name)
{
    std::string const file_name = "corvalto-update-" + std::string(verb) + ".so";
    auto executable = updater::platform::current_executable();
    if (!executable)
        return fail("cannot load " + file_name + ": " + executable.error().message);
    // A path with a folder in it: the dynamic loader searches nothing, so
    // neither LD_LIBRARY_PATH nor the library cache can put another file here.
    auto path = executable->parent_path() / file_name;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* symbol = module ? ::dlsym(module, name) : nullptr;
    if (!symbol) {
        char const* why = ::dlerror();
        return fail("cannot load " + path.string() + ": " + (why ? why : "no entry"));
    }
    // The module stays loaded until the tool exits.
    return symbol;
}

int run_verb_module(std::string_view verb, ParsedOptions const& options)
{
    auto entry = verb_module_symbol(verb, verb_module_entry);
    if (!entry) {
        std::fprintf(stderr, "corvalto-update: %s\n", entry.error().message.c_str());
        return exit_failure;
    }
    return reinterpret_cast<decltype(&corvalto_update_verb)>(*entry)(options);
}

}
