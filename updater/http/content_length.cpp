#include "updater/http/content_length.h"

namespace corvalto::updater::http {

std::optional<uint64_t> parse_content_length(std::string_view value)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && is_space(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && is_space(value.back()))
        value.remove_suffix(1);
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
