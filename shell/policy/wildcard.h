#pragma once

#include <string_view>

namespace corvalto::shell::policy {

// Shell-style wildcard matching (glibc fnmatch, no escapes), as used for
// window and web view labels: `*` matches any run of bytes (also none, `/`
// and a leading `.` included), `?` exactly one byte, and a bracket class
// `[a-z]` one byte from the set; `[!...]` negates the set. A `]` right after
// `[` or `[!` is a member, and a `-` at either end of a class is literal. An
// unclosed `[` matches itself, unless the pattern ends inside it in an
// unfinished range (`[a-`): such a pattern never matches. `\` is an ordinary character.
// Matching covers the whole text and is byte-wise whatever the locale.
//
// What fnmatch would read beyond that never matches: `[^...]` (its other
// negation), `[:class:]`, `[=x=]` and `[.x.]` after a `[` (the named classes
// and collating elements), and a NUL byte in either text.
bool wildcard_match(std::string_view pattern, std::string_view text);

}
