#pragma once

#include <string_view>

namespace corvalto::shell::policy {

// Shell-style wildcard matching, as used for window and web view labels:
// `*` matches any run of characters (also none), `?` exactly one, and a
// bracket class `[a-z]` one character from the set; `[!...]` negates the
// set. A `]` right after `[` or `[!` is a member, and a `-` at either end of
// a class is literal. An unclosed `[` matches itself. Matching is byte-wise
// and covers the whole text.
bool wildcard_match(std::string_view pattern, std::string_view text);

}
