// The Content-Length header value of a download.
// Input: the header field's value.

#include "updater/http/content_length.h"
#include "fuzz_support.h"

#include <algorithm>
#include <string>

using namespace corvalto::updater::http;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto text = corvalto::fuzz::as_text(data, size);
    auto length = parse_content_length(text);
    if (!length)
        return 0;
    // An announced length is written with digits, at most one "+" and
    // surrounding blanks, and its digits name the value.
    FUZZ_CHECK(text.find_first_not_of("0123456789+ \t") == std::string_view::npos);
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9')
            digits += c;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    FUZZ_CHECK(digits == std::to_string(*length));
    return 0;
}
