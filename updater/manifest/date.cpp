#include "updater/manifest/date.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace corvalto::updater {

// RFC 3339 §5.6 "date-time", read in two passes like a typical date library:
// first the syntax, then the ranges. The failure texts are fixed:
//
//   digits missing or too few for a part  -> "the '<part>' component could not be parsed"
//     (parts: year, month, day, hour, minute, second, subsecond, offset hour,
//     offset minute; a missing offset sign or an offset hour above 23 counts
//     as "offset hour", as no offset can be read then)
//   a wrong separator ('-', 'T', ':')     -> "a character literal was not valid"
//   anything after the offset             -> "unexpected trailing characters; the end of input was expected"
//   a part out of its range (month 13, Feb 30, hour 24, minute 60, second 61,
//     offset minute 60)                   -> "<part> was not in range"
//   second 60 that is not a leap second (not 23:59:60 UTC on the last day of
//     a month)                            -> "second was not in range"
//   a date-time that reads well but whose UTC instant falls outside years
//     0000..9999, so it cannot be formed -> "the `Parsed` struct did not include enough information to construct the type"
//
// Syntax is checked before trailing text, and trailing text before ranges,
// so the first of these to apply, in this order, decides.

namespace {

std::unexpected<Error> component(char const* name)
{
    return fail(std::string("the '") + name + "' component could not be parsed");
}

std::unexpected<Error> literal()
{
    return fail("a character literal was not valid");
}

std::unexpected<Error> out_of_range(char const* name)
{
    return fail(std::string(name) + " was not in range");
}

class Reader {
public:
    explicit Reader(std::string_view text)
        : m_rest(text)
    {
    }

    // Exactly `count` ASCII digits.
    bool digits(size_t count, int& value)
    {
        if (m_rest.size() < count)
            return false;
        int result = 0;
        for (size_t i = 0; i < count; ++i) {
            char c = m_rest[i];
            if (c < '0' || c > '9')
                return false;
            result = result * 10 + (c - '0');
        }
        value = result;
        m_rest.remove_prefix(count);
        return true;
    }

    bool literal(char lower, char upper)
    {
        if (m_rest.empty() || (m_rest[0] != lower && m_rest[0] != upper))
            return false;
        m_rest.remove_prefix(1);
        return true;
    }

    bool literal(char c) { return literal(c, c); }

    bool at_digit() const { return !m_rest.empty() && m_rest[0] >= '0' && m_rest[0] <= '9'; }
    char take()
    {
        char c = m_rest[0];
        m_rest.remove_prefix(1);
        return c;
    }
    bool at_end() const { return m_rest.empty(); }

private:
    std::string_view m_rest;
};

// full-date = date-fullyear "-" date-month "-" date-mday
Result<void> read_date(Reader& reader, DateTime& result)
{
    if (!reader.digits(4, result.year))
        return component("year");
    if (!reader.literal('-'))
        return literal();
    if (!reader.digits(2, result.month))
        return component("month");
    if (!reader.literal('-'))
        return literal();
    if (!reader.digits(2, result.day))
        return component("day");
    return {};
}

// partial-time = time-hour ":" time-minute ":" time-second [time-secfrac]
Result<void> read_time(Reader& reader, DateTime& result)
{
    if (!reader.digits(2, result.hour))
        return component("hour");
    if (!reader.literal(':'))
        return literal();
    if (!reader.digits(2, result.minute))
        return component("minute");
    if (!reader.literal(':'))
        return literal();
    if (!reader.digits(2, result.second))
        return component("second");
    if (reader.literal('.')) {
        if (!reader.at_digit())
            return component("subsecond");
        // Nanosecond precision; further digits are read and dropped.
        uint32_t scale = 100'000'000;
        while (reader.at_digit()) {
            auto digit = static_cast<uint32_t>(reader.take() - '0');
            result.nanosecond += digit * scale;
            scale /= 10;
        }
    }
    return {};
}

// time-offset = "Z" / time-numoffset; time-numoffset = ("+" / "-") time-hour ":" time-minute
Result<void> read_offset(Reader& reader, DateTime& result)
{
    if (reader.literal('z', 'Z'))
        return {};
    int sign = 0;
    if (reader.literal('+'))
        sign = 1;
    else if (reader.literal('-'))
        sign = -1;
    else
        return component("offset hour");
    int offset_hour = 0;
    int offset_minute = 0;
    if (!reader.digits(2, offset_hour) || offset_hour > 23)
        return component("offset hour");
    if (!reader.literal(':'))
        return literal();
    if (!reader.digits(2, offset_minute))
        return component("offset minute");
    if (offset_minute > 59)
        return out_of_range("offset minute");
    result.offset_seconds = sign * (offset_hour * 3600 + offset_minute * 60);
    return {};
}

std::chrono::year_month_day calendar_date(int year, int month, int day)
{
    return { std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)), std::chrono::day(static_cast<unsigned>(day)) };
}

bool is_last_day_of_month(std::chrono::year_month_day date)
{
    return date.day() == std::chrono::year_month_day_last(date.year(), std::chrono::month_day_last(date.month())).day();
}

// Each part within its range, on the proleptic Gregorian calendar.
Result<void> check_ranges(DateTime const& result)
{
    if (result.month < 1 || result.month > 12)
        return out_of_range("month");
    if (!calendar_date(result.year, result.month, result.day).ok())
        return out_of_range("day");
    if (result.hour > 23)
        return out_of_range("hour");
    if (result.minute > 59)
        return out_of_range("minute");
    if (result.second > 60)
        return out_of_range("second");
    return {};
}

// The UTC instant must lie in years 0000..9999, and a second 60 must be a
// leap second.
Result<void> check_utc_instant(DateTime const& result)
{
    using namespace std::chrono;
    // A second 60 counts as 59 to find the instant.
    sys_seconds const local = sys_days(calendar_date(result.year, result.month, result.day))
        + hours(result.hour) + minutes(result.minute) + seconds(std::min(result.second, 59));
    sys_seconds const utc = local - seconds(result.offset_seconds);
    sys_days const utc_day = floor<days>(utc);
    year_month_day const utc_date(utc_day);
    if (utc_date.year() < year(0) || utc_date.year() > year(9999))
        return fail("the `Parsed` struct did not include enough information to construct the type");

    // A leap second is only ever inserted as 23:59:60 UTC at the end of a
    // month; any other second 60 cannot exist. It is kept as written.
    if (result.second == 60) {
        auto const time_of_day = utc - utc_day;
        if (time_of_day != hours(23) + minutes(59) + seconds(59) || !is_last_day_of_month(utc_date))
            return out_of_range("second");
    }
    return {};
}

}

Result<DateTime> parse_rfc3339(std::string_view text)
{
    Reader reader(text);
    DateTime result;
    TRY(read_date(reader, result));
    // RFC 3339 allows "t" as well as "T".
    if (!reader.literal('t', 'T'))
        return literal();
    TRY(read_time(reader, result));
    TRY(read_offset(reader, result));
    if (!reader.at_end())
        return fail("unexpected trailing characters; the end of input was expected");
    TRY(check_ranges(result));
    TRY(check_utc_instant(result));
    return result;
}

}
