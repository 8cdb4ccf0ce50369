/*
 * Checks parse_rfc3339 with two tables: texts that must yield an exact DateTime and texts that
 * must fail with an exact message. The fields keep the local time of the text, with the offset
 * beside them; UTC matters for leap seconds and the year limits. The second table also pins the
 * order of the checks, with the shape of the whole text coming before the ranges of its parts.
 */
#include "updater/manifest/date.h"

#include <gtest/gtest.h>

using namespace corvalto::updater;

TEST(Rfc3339, ParsesDateTimes)
{
    struct Case {
        std::string_view text;
        DateTime expected;
    };
    // The last two numbers are nanoseconds and the offset in seconds: +03:30 is 3 * 3600 + 30 * 60
    // = 12600. A tenth fraction digit is dropped, not rounded, so .1234567899 gives 123'456'789.
    // Second 60 is judged in UTC: 00:59:60+01:00 on 1 January 2017 is 23:59:60 on 31 December
    // 2016.
    Case const cases[] = {
        { "2024-05-06T14:00:00Z", { 2024, 5, 6, 14, 0, 0, 0, 0 } },
        { "2024-05-06t14:00:00z", { 2024, 5, 6, 14, 0, 0, 0, 0 } },
        { "2024-05-06T14:00:00+03:30", { 2024, 5, 6, 14, 0, 0, 0, 12600 } },
        { "2024-05-06T14:00:00-01:00", { 2024, 5, 6, 14, 0, 0, 0, -3600 } },
        { "2024-05-06T14:00:00+00:00", { 2024, 5, 6, 14, 0, 0, 0, 0 } },
        { "2024-05-06T14:00:00.5Z", { 2024, 5, 6, 14, 0, 0, 500'000'000, 0 } },
        { "2024-05-06T14:00:00.123456789Z", { 2024, 5, 6, 14, 0, 0, 123'456'789, 0 } },
        { "2024-05-06T14:00:00.1234567899Z", { 2024, 5, 6, 14, 0, 0, 123'456'789, 0 } },
        { "2024-02-29T23:59:59Z", { 2024, 2, 29, 23, 59, 59, 0, 0 } },
        { "2000-02-29T00:00:00Z", { 2000, 2, 29, 0, 0, 0, 0, 0 } },
        { "0000-01-01T00:00:00Z", { 0, 1, 1, 0, 0, 0, 0, 0 } },
        { "9999-12-31T23:59:59Z", { 9999, 12, 31, 23, 59, 59, 0, 0 } },
        // Leap seconds: 23:59:60 UTC on the last day of a month.
        { "2016-12-31T23:59:60Z", { 2016, 12, 31, 23, 59, 60, 0, 0 } },
        { "2017-01-01T00:59:60+01:00", { 2017, 1, 1, 0, 59, 60, 0, 3600 } },
        { "2015-06-30T20:59:60-03:00", { 2015, 6, 30, 20, 59, 60, 0, -10800 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto date = parse_rfc3339(c.text);
        // Guards the dereference below. ASSERT leaves the whole test, so the cases after a failed
        // parse do not run.
        ASSERT_TRUE(date) << date.error().message;
        EXPECT_EQ(*date, c.expected);
    }
}

TEST(Rfc3339, NamesTheReasonOfEachFailure)
{
    struct Case {
        std::string_view text;
        std::string_view reason;
    };
    // Fields need their full width, so a one-digit month is unparsable, not out of range. Offset
    // hour 24 is unparsable too, while offset minute 60 is out of range. +0300 fails on a literal
    // because a colon is due after the hour. 1900 divides by 100 but not by 400, so it has no 29
    // February. 23:59:60+01:00 is 22:59:60 in UTC, hence no leap second. 9999-12-31T23:59:59-01:00
    // falls in year 10000 in UTC.
    Case const cases[] = {
        { "", "the 'year' component could not be parsed" },
        { "24-05-06T14:00:00Z", "the 'year' component could not be parsed" },
        { "2024-5-06T14:00:00Z", "the 'month' component could not be parsed" },
        { "2024-05-6T14:00:00Z", "the 'day' component could not be parsed" },
        { "2024-05-06T4:00:00Z", "the 'hour' component could not be parsed" },
        { "2024-05-06T14:0:00Z", "the 'minute' component could not be parsed" },
        { "2024-05-06T14:00:0Z", "the 'second' component could not be parsed" },
        { "2024-05-06T14:00:00.Z", "the 'subsecond' component could not be parsed" },
        { "2024-05-06T14:00:00", "the 'offset hour' component could not be parsed" },
        { "2024-05-06T14:00:00+24:00", "the 'offset hour' component could not be parsed" },
        { "2024-05-06T14:00:00+03:", "the 'offset minute' component could not be parsed" },
        { "2024/05/06T14:00:00Z", "a character literal was not valid" },
        { "2024-05-06 14:00:00Z", "a character literal was not valid" },
        { "2024-05-06T14-00:00Z", "a character literal was not valid" },
        { "2024-05-06T14:00:00+0300", "a character literal was not valid" },
        { "2024-05-06T14:00:00Zjunk", "unexpected trailing characters; the end of input was expected" },
        { "2024-05-06T14:00:00Z ", "unexpected trailing characters; the end of input was expected" },
        // Syntax is judged before ranges.
        { "2024-13-01T00:00:00Z ", "unexpected trailing characters; the end of input was expected" },
        { "2024-13-01T00:00:00Z", "month was not in range" },
        { "2024-00-01T00:00:00Z", "month was not in range" },
        { "2024-01-00T00:00:00Z", "day was not in range" },
        { "2024-02-30T00:00:00Z", "day was not in range" },
        { "2023-02-29T00:00:00Z", "day was not in range" },
        { "1900-02-29T00:00:00Z", "day was not in range" },
        { "2024-04-31T00:00:00Z", "day was not in range" },
        { "2024-05-06T24:00:00Z", "hour was not in range" },
        { "2024-05-06T14:60:00Z", "minute was not in range" },
        { "2024-05-06T14:00:61Z", "second was not in range" },
        { "2024-05-06T14:00:00+03:60", "offset minute was not in range" },
        // Second 60 that is no leap second.
        { "2024-05-06T14:00:60Z", "second was not in range" },
        { "2016-12-30T23:59:60Z", "second was not in range" },
        { "2016-12-31T23:59:60+01:00", "second was not in range" },
        // Reads well, but its UTC instant lies outside years 0000 to 9999.
        { "9999-12-31T23:59:59-01:00", "the `Parsed` struct did not include enough information to construct the type" },
        { "0000-01-01T00:00:00+00:01", "the `Parsed` struct did not include enough information to construct the type" },
    };
    for (auto const& c : cases) {
        // Printed in quotes, so the empty text and a trailing space show in the trace.
        SCOPED_TRACE(testing::PrintToString(c.text));
        auto date = parse_rfc3339(c.text);
        ASSERT_FALSE(date);
        EXPECT_EQ(date.error().message, c.reason);
    }
}
