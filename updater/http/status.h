#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvalto::updater::http {

// The reason phrase the IANA HTTP status code registry gives a code, or
// nothing for a code it does not name.
std::optional<std::string_view> reason_phrase(long status);

// "404 Not Found"; "599 <unknown status code>" for an unnamed code.
std::string status_text(long status);

}
