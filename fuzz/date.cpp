// The manifest's "pub_date": RFC 3339 date-times.
// Input: the date-time text.

#include "updater/manifest/date.h"
#include "fuzz_support.h"

using namespace corvalto::updater;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto date = parse_rfc3339(corvalto::fuzz::as_text(data, size));
    if (!date) {
        FUZZ_CHECK(!date.error().message.empty());
        return 0;
    }
    // What is accepted is a date-time that can exist.
    FUZZ_CHECK(date->year >= 0 && date->year <= 9999);
    FUZZ_CHECK(date->month >= 1 && date->month <= 12);
    FUZZ_CHECK(date->day >= 1 && date->day <= 31);
    FUZZ_CHECK(date->hour >= 0 && date->hour <= 23);
    FUZZ_CHECK(date->minute >= 0 && date->minute <= 59);
    FUZZ_CHECK(date->second >= 0 && date->second <= 60);
    FUZZ_CHECK(date->nanosecond < 1'000'000'000);
    FUZZ_CHECK(date->offset_seconds > -86400 && date->offset_seconds < 86400);
    return 0;
}
