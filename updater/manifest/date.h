#pragma once

#include <corvalto/error.h>
#include <cstdint>
#include <string_view>

namespace corvalto::updater {

// An RFC 3339 date-time as written: local date and time plus its UTC offset.
struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    uint32_t nanosecond = 0;
    int offset_seconds = 0;

    bool operator==(DateTime const&) const = default;
};

// Parses an RFC 3339 date-time ("2024-05-06T14:00:00Z", "...+03:00").
// The error message is the bare reason (see date.cpp for the mapping).
Result<DateTime> parse_rfc3339(std::string_view text);

}
