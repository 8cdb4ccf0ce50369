#include "updater/manifest/date.h"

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
    char take() { char c = m_rest[0]; m_rest.remove_prefix(1); return c; }
    bool at_end() const { return m_rest.empty(); }

private:
    std::string_view m_rest;
};

bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t days_from_civil(int64_t year, int month, int day)
{
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
    int64_t year;
    int month;
    int day;
};

CivilDate civil_from_days(int64_t days)
{
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t day_of_era = days - era * 146097;
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t mp = (5 * day_of_year + 2) / 153;
    int day = int(day_of_year - (153 * mp + 2) / 5 + 1);
    int month = int(mp < 10 ? mp + 3 : mp - 9);
    return { year_of_era + era * 400 + (month <= 2), month, day };
}

}

Result<DateTime> parse_rfc3339(std::string_view text)
{
    Reader reader(text);
    DateTime result;

    // full-date = date-fullyear "-" date-month "-" date-mday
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
    // RFC 3339 allows "t" as well as "T".
    if (!reader.literal('t', 'T'))
        return literal();

    // partial-time = time-hour ":" time-minute ":" time-second [time-secfrac]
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
            uint32_t digit = uint32_t(reader.take() - '0');
            result.nanosecond += digit * scale;
            scale /= 10;
        }
    }

    // time-offset = "Z" / time-numoffset
    if (!reader.literal('z', 'Z')) {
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
    }
    if (!reader.at_end())
        return fail("unexpected trailing characters; the end of input was expected");

    if (result.month < 1 || result.month > 12)
        return out_of_range("month");
    if (result.day < 1 || result.day > days_in_month(result.year, result.month))
        return out_of_range("day");
    if (result.hour > 23)
        return out_of_range("hour");
    if (result.minute > 59)
        return out_of_range("minute");
    if (result.second > 60)
        return out_of_range("second");

    int64_t local_seconds = days_from_civil(result.year, result.month, result.day) * 86400
        + result.hour * 3600 + result.minute * 60 + std::min(result.second, 59);
    int64_t utc_seconds = local_seconds - result.offset_seconds;
    int64_t utc_days = utc_seconds >= 0 ? utc_seconds / 86400 : -((-utc_seconds + 86399) / 86400);
    CivilDate utc_date = civil_from_days(utc_days);
    if (utc_date.year < 0 || utc_date.year > 9999)
        return fail("the `Parsed` struct did not include enough information to construct the type");

    // A leap second is only ever inserted as 23:59:60 UTC at the end of a
    // month; any other second 60 cannot exist. It is kept as written.
    if (result.second == 60) {
        int64_t utc_second_of_day = utc_seconds - utc_days * 86400;
        bool last_day = utc_date.day == days_in_month(int(utc_date.year), utc_date.month);
        if (utc_second_of_day != 23 * 3600 + 59 * 60 + 59 || !last_day)
            return out_of_range("second");
    }
    return result;
}

}
