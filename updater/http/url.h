#pragma once

#include <corvalto/error.h>
#include <string>
#include <string_view>

namespace corvalto::updater::http {

// Parses an absolute URL and gives it back in its normalised serialised
// form (the form requests are sent to and messages quote). Fails with the
// URL parser's message.
Result<std::string> normalize_url(std::string_view text);

}
