#pragma once

// A slow second reading of the policy's wildcard rules, to check the fast
// matchers against: the pattern becomes a list of byte sets and stars, and
// dynamic programming decides over every (pattern, text) position pair.

#include <bitset>
#include <string_view>
#include <vector>

namespace corvalto::fuzz {

enum class Syntax {
    StarOnly, // URL pattern components: only `*` is special
    Shell, // window and web view labels: `*`, `?` and bracket classes
};

struct PatternToken {
    bool star = false;
    bool unclosed_bracket = false; // a `[` that opens no class and stands for itself
    std::bitset<256> bytes; // for a non-star token: the bytes it takes
};

// A shell bracket class starting at `pattern[at] == '['`: its byte set and
// the length it spans, or a length of 0 when it never closes.
inline size_t read_bracket(std::string_view pattern, size_t at, std::bitset<256>& set)
{
    std::string_view body = pattern.substr(at + 1);
    bool negated = body.starts_with('!');
    if (negated)
        body.remove_prefix(1);
    set.reset();
    // The first member may be `]`; a later `]` closes.
    for (size_t k = 0; k < body.size(); ++k) {
        if (body[k] == ']' && k > 0) {
            if (negated)
                set.flip();
            return size_t(body.data() + k + 1 - pattern.data()) - at;
        }
        auto low = static_cast<unsigned char>(body[k]);
        bool range = k + 2 < body.size() && body[k + 1] == '-' && body[k + 2] != ']';
        auto high = range ? static_cast<unsigned char>(body[k + 2]) : low;
        for (unsigned c = low; c <= high; ++c)
            set.set(c);
        if (range)
            k += 2;
    }
    return 0;
}

inline std::vector<PatternToken> tokenize(std::string_view pattern, Syntax syntax)
{
    std::vector<PatternToken> tokens;
    for (size_t i = 0; i < pattern.size();) {
        PatternToken token;
        size_t length = 1;
        if (pattern[i] == '*') {
            token.star = true;
        } else if (syntax == Syntax::Shell && pattern[i] == '?') {
            token.bytes.set();
        } else if (syntax == Syntax::Shell && pattern[i] == '[' && (length = read_bracket(pattern, i, token.bytes))) {
        } else {
            length = 1;
            token.unclosed_bracket = pattern[i] == '[';
            token.bytes.reset();
            token.bytes.set(static_cast<unsigned char>(pattern[i]));
        }
        tokens.push_back(token);
        i += length;
    }
    return tokens;
}

// Inputs the slow reading still decides quickly (its time grows with the
// product of the lengths).
inline bool small_enough(std::string_view pattern, std::string_view text)
{
    return (pattern.size() + 1) * (text.size() + 1) <= (1 << 16);
}

// Whether the whole text matches the whole pattern.
inline bool reference_match(std::string_view pattern, std::string_view text, Syntax syntax)
{
    auto tokens = tokenize(pattern, syntax);
    // row[j]: the tokens from i on match text from j on; filled from the end.
    std::vector<char> row(text.size() + 1, 0);
    std::vector<char> next(text.size() + 1, 0);
    row[text.size()] = 1;
    for (size_t i = tokens.size(); i-- > 0;) {
        for (size_t j = text.size() + 1; j-- > 0;) {
            if (tokens[i].star)
                next[j] = row[j] || (j < text.size() && next[j + 1]);
            else
                next[j] = j < text.size() && tokens[i].bytes.test(static_cast<unsigned char>(text[j])) && row[j + 1];
        }
        row.swap(next);
    }
    return row[0];
}

}
