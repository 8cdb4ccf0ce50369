#include "shell/policy/wildcard.h"

#include <cstddef>
#include <optional>

namespace corvalto::shell::policy {

namespace {

struct ClassMatch {
    bool matched;
    std::size_t end; // index just past the closing `]`
};

// Reads the bracket class that starts at `pattern[start] == '['`. Returns
// nothing when the class is never closed, so the caller treats `[` literally.
std::optional<ClassMatch> match_class(std::string_view pattern, std::size_t start, unsigned char c)
{
    std::size_t i = start + 1;
    bool negated = false;
    if (i < pattern.size() && pattern[i] == '!') {
        negated = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    while (i < pattern.size()) {
        if (pattern[i] == ']' && !first)
            return ClassMatch { matched != negated, i + 1 };
        first = false;
        auto low = static_cast<unsigned char>(pattern[i]);
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            auto high = static_cast<unsigned char>(pattern[i + 2]);
            if (low <= c && c <= high)
                matched = true;
            i += 3;
        } else {
            if (low == c)
                matched = true;
            ++i;
        }
    }
    return std::nullopt;
}

}

bool wildcard_match(std::string_view pattern, std::string_view text)
{
    // Iterative matcher with one backtrack point: the most recent `*`. Each
    // later `*` supersedes the earlier one, which keeps the work linear in
    // practice and never exponential.
    std::size_t p = 0;
    std::size_t t = 0;
    std::optional<std::size_t> star_pattern;
    std::size_t star_text = 0;

    while (t < text.size()) {
        if (p < pattern.size()) {
            char pc = pattern[p];
            if (pc == '*') {
                star_pattern = ++p;
                star_text = t;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++t;
                continue;
            }
            if (pc == '[') {
                if (auto cls = match_class(pattern, p, static_cast<unsigned char>(text[t]))) {
                    if (cls->matched) {
                        p = cls->end;
                        ++t;
                        continue;
                    }
                } else if (text[t] == '[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pc == text[t]) {
                ++p;
                ++t;
                continue;
            }
        }
        if (!star_pattern)
            return false;
        p = *star_pattern;
        t = ++star_text;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

}
