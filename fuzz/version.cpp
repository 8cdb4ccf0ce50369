// Version texts from the update server and the signed trusted comment:
// strict SemVer parsing, the canonical text and both orderings.
// Input: a version text, or two separated by a NUL byte (the second may
// carry leading "v"s).

#include "fuzz_support.h"
#include "updater/version/semver.h"

using namespace corvalto::updater;

namespace {

// a <=> b read from the other side.
bool mirrored(std::strong_ordering ab, std::strong_ordering ba)
{
    return (ab < 0 && ba > 0) || (ab > 0 && ba < 0) || (ab == 0 && ba == 0);
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto [first, second] = corvalto::fuzz::split<2>(corvalto::fuzz::as_text(data, size));
    auto a = Version::parse(first);
    auto b = Version::parse(strip_leading_v(second));
    for (auto const* v : { &a, &b }) {
        if (!*v)
            continue;
        // The canonical text reads back as the same version.
        auto again = Version::parse((*v)->to_string());
        FUZZ_CHECK(again && *again == **v);
        FUZZ_CHECK(compare_full(**v, **v) == 0);
    }
    if (!a || !b)
        return 0;

    auto precedence = compare_precedence(*a, *b);
    auto full = compare_full(*a, *b);
    FUZZ_CHECK(mirrored(precedence, compare_precedence(*b, *a)));
    FUZZ_CHECK(mirrored(full, compare_full(*b, *a)));
    // Build metadata only breaks ties of precedence, and only equal versions tie.
    FUZZ_CHECK(precedence == 0 || full == precedence);
    FUZZ_CHECK((full == 0) == (*a == *b));
    FUZZ_CHECK(is_update(*a, *b, AllowDowngrades::No) == (full < 0));
    FUZZ_CHECK(is_update(*a, *b, AllowDowngrades::Yes) == !(*a == *b));
    return 0;
}
