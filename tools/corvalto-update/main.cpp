#include "verbs.h"

#include <cstdio>
#include <string_view>

using namespace corvalto::tool;

namespace {

struct VerbEntry {
    std::string_view name;
    Verb run;
};

constexpr VerbEntry verbs[] = {
    { "verify", verify },
    { "check", check },
    { "download", download },
    { "install", install },
    { "update", update },
};

int usage()
{
    std::fputs("usage: corvalto-update <verb> [options]; verbs:", stderr);
    for (auto const& verb : verbs)
        std::fprintf(stderr, " %.*s", int(verb.name.size()), verb.name.data());
    std::fputs("\n", stderr);
    return exit_usage;
}

}

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    for (auto const& verb : verbs)
        if (verb.name == argv[1])
            return verb.run({ argv + 2, static_cast<size_t>(argc - 2) });
    return usage();
}
