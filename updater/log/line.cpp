/*
 * Turns one update event into one line of tab-separated fields for the log. format_line puts the
 * fields together: the time comes from utc_time, the versions pass through value_or_dash, and a
 * failure text passes through without_url_secrets and then escape_value. Escaping keeps a tab or
 * line feed inside a value from splitting the field or the line. No state is kept between calls.
 */
#include "updater/log/line.h"

#include <corvalto/utf8.h>
#include <cstdio>
#include <ctime>

namespace corvalto::updater::log {

namespace {

// Versions come from the update server: bounded like every other value.
constexpr size_t max_version_bytes = 256;

// RFC 3339, UTC, to the millisecond: 2025-06-01T12:00:00.123Z.
std::string utc_time(std::chrono::system_clock::time_point when)
{
    auto const milliseconds = std::chrono::floor<std::chrono::milliseconds>(when);
    // Both roundings go down, not toward zero, so the remainder stays within 0 to 999 before 1970
    // too: one millisecond before the epoch gives second -1 and remainder 999.
    auto const seconds = std::chrono::floor<std::chrono::seconds>(milliseconds);
    std::time_t const since_epoch = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc {};
    gmtime_r(&since_epoch, &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int((milliseconds - seconds).count()));
    return text;
}

std::string value_or_dash(std::string_view text, size_t limit)
{
    return text.empty() ? std::string("-") : escape_value(text, limit);
}

bool is_scheme_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
        || c == '.';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where a URL written inside a sentence ends: at a space, a control
// character or a quote. A closing parenthesis does not end it (a path may
// hold one); without_secrets keeps a final one.
bool ends_url(char c)
{
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative, and without the cast the
    // test against 0x20 would end the URL at them.
    auto const byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

// `url` with its user information, query and fragment left out; its
// authority starts at `authority_start`, after "://".
std::string without_secrets(std::string_view url, size_t authority_start)
{
    std::string out(url.substr(0, authority_start));
    auto rest = url.substr(authority_start);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    auto const tail = rest.substr(authority.size());
    // The last '@' counts, so a password that holds one goes too: "u:a@b@host" leaves "host". An
    // '@' in the path is part of the tail and stays.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    auto const query = tail.find_first_of("?#");
    if (query == std::string_view::npos) {
        out.append(authority).append(tail);
        return out;
    }
    out.append(authority).append(tail.substr(0, query));
    // "for url (https://host/p?token)": the parenthesis is the sentence's.
    if (url.ends_with(')'))
        out += ')';
    return out;
}

}

std::string_view step_name(Step step)
{
    switch (step) {
    case Step::Check:
        return "check";
    case Step::Download:
        return "download";
    case Step::Verify:
        return "verify";
    case Step::Install:
        return "install";
    case Step::Relaunch:
        return "relaunch";
    case Step::Health:
        return "health";
    case Step::Rollback:
        return "rollback";
    }
    // Reached only by a value that is none of the enumerators.
    return "unknown";
}

std::string escape_value(std::string_view text, size_t limit)
{
    std::string out;
    while (!text.empty()) {
        auto const byte = static_cast<unsigned char>(text.front());
        size_t length = utf8_sequence_length(text);
        char escaped[5] {};
        std::string_view piece;
        if (byte == '\\' || byte == '\t' || byte == '\n' || byte == '\r') {
            escaped[0] = '\\';
            escaped[1] = byte == '\\' ? '\\' : byte == '\t' ? 't'
                : byte == '\n'                              ? 'n'
                                                            : 'r';
            piece = std::string_view(escaped, 2);
        } else if (length == 0 || byte < 0x20 || byte == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(byte));
            piece = std::string_view(escaped, 4);
            // Exactly one byte is consumed, even where the sequence length was 0; without this the
            // loop would not advance.
            length = 1;
        } else {
            piece = text.substr(0, length);
        }
        // The output never exceeds the limit here, so the subtraction cannot wrap. The dots come
        // on top of the limit: with limit 4, "abc" and a tab give "abc...", as the two-byte escape
        // does not fit the one byte left.
        if (piece.size() > limit - out.size()) {
            out += "...";
            break;
        }
        out += piece;
        text.remove_prefix(length);
    }
    return out;
}

std::string without_url_secrets(std::string_view text)
{
    std::string out;
    size_t copied = 0; // text before this is in `out`
    size_t separator = 0;
    while ((separator = text.find("://", separator)) != std::string_view::npos) {
        size_t start = separator;
        while (start > copied && is_scheme_character(text[start - 1]))
            --start;
        while (start < separator && !is_letter(text[start]))
            ++start;
        size_t end = separator + 3;
        if (start == separator) { // no scheme before "://"
            separator = end;
            continue;
        }
        while (end < text.size() && !ends_url(text[end]))
            ++end;
        out.append(text.substr(copied, start - copied));
        out += without_secrets(text.substr(start, end - start), separator + 3 - start);
        copied = separator = end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string format_line(Event const& event, std::chrono::system_clock::time_point when)
{
    std::string line = "time=" + utc_time(when);
    line += "\tstep=";
    line += step_name(event.step);
    line += "\tfrom=" + value_or_dash(event.from, max_version_bytes);
    line += "\tto=" + value_or_dash(event.to, max_version_bytes);
    line += "\tbytes=" + (event.bytes ? std::to_string(*event.bytes) : std::string("-"));
    line += "\tduration_ms=" + std::to_string(event.duration.count());
    // URLs are cleaned before escaping: a line feed ends a URL, but its escaped form does not, so
    // the text after it would be dropped with the query.
    if (event.failure)
        line += "\terror=" + escape_value(without_url_secrets(*event.failure), max_failure_bytes);
    else
        line += "\tresult=ok";
    line += '\n';
    return line;
}

}
