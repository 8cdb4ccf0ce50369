#include "updater/http/content_length.h"

#include <corvalto/ascii.h>

namespace corvalto::updater::http {

std::optional<uint64_t> parse_content_length(std::string_view value)
{
    value = trim(value, " \t");
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    uint64_t total = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        if (total > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        total = total * 10 + digit;
    }
    return total;
}

}
