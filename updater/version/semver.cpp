#include "updater/version/semver.h"

#include <algorithm>
#include <vector>

namespace corvalto::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool is_numeric(std::string_view identifier)
{
    return !identifier.empty() && std::ranges::all_of(identifier, is_digit);
}

// SemVer 2.0.0 §2: a non-negative integer without leading zeros; here it must
// also fit in 64 bits.
Result<uint64_t> parse_number(std::string_view& rest, char const* what)
{
    size_t length = 0;
    while (length < rest.size() && is_digit(rest[length]))
        ++length;
    if (length == 0) {
        if (rest.empty())
            return fail(std::string("The ") + what + " version number is missing.");
        return fail(std::string("Unexpected character '") + rest[0] + "' in the " + what + " version number.");
    }
    if (length > 1 && rest[0] == '0')
        return fail(std::string("The ") + what + " version number has a leading zero.");
    uint64_t value = 0;
    for (char c : rest.substr(0, length)) {
        uint64_t digit = uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return fail(std::string("The ") + what + " version number is too large.");
        value = value * 10 + digit;
    }
    rest.remove_prefix(length);
    return value;
}

Result<void> expect_dot(std::string_view& rest, char const* before)
{
    if (rest.empty())
        return fail(std::string("Unexpected end of the version after the ") + before + " version number.");
    if (rest[0] != '.')
        return fail(std::string("Unexpected character '") + rest[0] + "' after the " + before + " version number.");
    rest.remove_prefix(1);
    return {};
}

// SemVer 2.0.0 §9 and §10: dot-separated, non-empty identifiers of
// [0-9A-Za-z-]; numeric pre-release identifiers carry no leading zeros,
// build identifiers may.
enum class PartKind { PreRelease,
    Build };

Result<std::string> parse_identifiers(std::string_view& rest, PartKind kind)
{
    char const* what = kind == PartKind::PreRelease ? "pre-release" : "build metadata";
    size_t end = 0;
    while (end < rest.size() && (is_identifier_char(rest[end]) || rest[end] == '.'))
        ++end;
    std::string_view part = rest.substr(0, end);
    size_t start = 0;
    while (true) {
        size_t dot = part.find('.', start);
        std::string_view identifier = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (identifier.empty())
            return fail(std::string("The ") + what + " part has an empty identifier.");
        if (kind == PartKind::PreRelease && is_numeric(identifier) && identifier.size() > 1 && identifier[0] == '0')
            return fail("The pre-release identifier " + std::string(identifier) + " has a leading zero.");
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    rest.remove_prefix(end);
    return std::string(part);
}

std::vector<std::string_view> split_identifiers(std::string_view part)
{
    std::vector<std::string_view> identifiers;
    if (part.empty())
        return identifiers;
    size_t start = 0;
    while (true) {
        size_t dot = part.find('.', start);
        if (dot == std::string_view::npos) {
            identifiers.push_back(part.substr(start));
            return identifiers;
        }
        identifiers.push_back(part.substr(start, dot - start));
        start = dot + 1;
    }
}

// Numeric identifiers by value, whatever their length (build identifiers may
// carry leading zeros and may exceed 64 bits).
std::strong_ordering compare_numeric_value(std::string_view a, std::string_view b)
{
    auto strip = [](std::string_view s) {
        size_t zeros = 0;
        while (zeros + 1 < s.size() && s[zeros] == '0')
            ++zeros;
        return s.substr(zeros);
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size())
        return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

enum class EqualNumbers { AreEqual,
    RankByLength };

// SemVer 2.0.0 §11.4: numeric identifiers below alphanumeric ones, numbers by
// value, text in ASCII order, a prefix below the longer list.
std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b, EqualNumbers equal_numbers)
{
    auto left = split_identifiers(a);
    auto right = split_identifiers(b);
    for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
        bool left_numeric = is_numeric(left[i]);
        bool right_numeric = is_numeric(right[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (left_numeric && right_numeric) {
            order = compare_numeric_value(left[i], right[i]);
            if (order == 0 && equal_numbers == EqualNumbers::RankByLength)
                order = left[i].size() <=> right[i].size();
        } else if (left_numeric != right_numeric) {
            order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = left[i].compare(right[i]) <=> 0;
        }
        if (order != 0)
            return order;
    }
    return left.size() <=> right.size();
}

}

std::string Version::to_string() const
{
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        text += "-" + pre_release;
    if (!build.empty())
        text += "+" + build;
    return text;
}

Result<Version> Version::parse(std::string_view text)
{
    if (text.empty())
        return fail("The version text is empty.");
    std::string_view rest = text;
    Version version;
    version.major = TRY(parse_number(rest, "major"));
    TRY(expect_dot(rest, "major"));
    version.minor = TRY(parse_number(rest, "minor"));
    TRY(expect_dot(rest, "minor"));
    version.patch = TRY(parse_number(rest, "patch"));
    if (rest.starts_with('-')) {
        rest.remove_prefix(1);
        version.pre_release = TRY(parse_identifiers(rest, PartKind::PreRelease));
    }
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
        version.build = TRY(parse_identifiers(rest, PartKind::Build));
    }
    if (!rest.empty())
        return fail("Unexpected character '" + std::string(1, rest[0]) + "' in the version " + std::string(text) + ".");
    return version;
}

std::string_view strip_leading_v(std::string_view text)
{
    while (text.starts_with('v'))
        text.remove_prefix(1);
    return text;
}

std::strong_ordering compare_precedence(Version const& a, Version const& b)
{
    if (auto order = a.major <=> b.major; order != 0)
        return order;
    if (auto order = a.minor <=> b.minor; order != 0)
        return order;
    if (auto order = a.patch <=> b.patch; order != 0)
        return order;
    // §11.3: a pre-release ranks below the release itself.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();
    return compare_identifier_lists(a.pre_release, b.pre_release, EqualNumbers::AreEqual);
}

std::strong_ordering compare_full(Version const& a, Version const& b)
{
    if (auto order = compare_precedence(a, b); order != 0)
        return order;
    // Build metadata is the last tie-break: none ranks below some.
    if (a.build.empty() || b.build.empty())
        return !a.build.empty() <=> !b.build.empty();
    return compare_identifier_lists(a.build, b.build, EqualNumbers::RankByLength);
}

bool is_update(Version const& current, Version const& release, AllowDowngrades allow_downgrades)
{
    if (allow_downgrades == AllowDowngrades::Yes)
        return release != current;
    return compare_full(release, current) > 0;
}

}
