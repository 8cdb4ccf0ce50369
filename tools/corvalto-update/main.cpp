#include "verbs.h"

#include <cstdio>
#include <cstring>
#include <string_view>

using namespace corvalto::tool;

namespace {

struct VerbEntry {
    std::string_view name;
    Verb run;
};

constexpr VerbEntry verbs[] = {
#ifdef CORVALTO_VERB_VERIFY
    { "verify", verify },
#endif
#ifdef CORVALTO_VERB_CHECK
    { "check", check },
#endif
#ifdef CORVALTO_VERB_DOWNLOAD
    { "download", download },
#endif
#ifdef CORVALTO_VERB_INSTALL
    { "install", install },
#endif
#ifdef CORVALTO_VERB_UPDATE
    { "update", update },
#endif
    { "", nullptr },
};

int usage()
{
    std::fputs("usage: corvalto-update <verb> [options]; verbs:", stderr);
    for (auto const& verb : verbs)
        if (verb.run)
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
        if (verb.run && verb.name == argv[1])
            return verb.run({ argv + 2, size_t(argc - 2) });
    return usage();
}
