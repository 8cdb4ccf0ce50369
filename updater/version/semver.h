#pragma once

#include <compare>
#include <corvalto/error.h>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvalto::updater {

// A Semantic Versioning 2.0.0 version. The pre-release and build parts hold
// their dot-separated identifiers as written (empty when absent).
struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    // Canonical text: major.minor.patch[-pre][+build], no leading "v".
    std::string to_string() const;

    // Strict SemVer 2.0.0; the whole text must be the version. A leading "v"
    // is NOT accepted here: use strip_leading_v first where it is allowed.
    static Result<Version> parse(std::string_view text);

    bool operator==(Version const&) const = default;
};

// Removes every leading 'v' ("vv1.0.4" -> "1.0.4").
std::string_view strip_leading_v(std::string_view text);

// SemVer 2.0.0 precedence (build metadata ignored).
std::strong_ordering compare_precedence(Version const& a, Version const& b);

// Precedence, then build metadata as the last tie-break: none ranks below
// some; identifiers compare left to right as pre-release identifiers do,
// except that two numeric identifiers of equal value rank by length (more
// leading zeros ranks higher).
std::strong_ordering compare_full(Version const& a, Version const& b);

enum class AllowDowngrades { No,
    Yes };

// No: offered only when release ranks strictly above current (compare_full).
// Yes: offered whenever the two differ in any part.
bool is_update(Version const& current, Version const& release, AllowDowngrades allow_downgrades);

}
