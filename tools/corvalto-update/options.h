#pragma once

// The command-line options of the corvalto-update verbs: the table each verb
// declares, and the parser that reads its arguments against it.

#include <corvalto/error.h>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvalto::tool {

enum class OptionKind {
    Flag, // --name
    Value, // --name VALUE, at most once
    RepeatedValue, // --name VALUE, any number of times, kept in order
};

enum class Need { Optional,
    Required };

// A value the tool takes from the build when an option is not given; the
// help shows the one this build has.
enum class CompiledDefault {
    None,
    Endpoints, // the compiled-in update endpoints
    PublicKey, // the compiled-in update key (shown by its id)
    ApplicationVersion, // the version this build was made as
    Bundle, // the application folder around the tool
};

// One option of a verb: what parses it and what its help says about it.
struct Option {
    std::string_view name; // with its dashes: "--package"
    OptionKind kind;
    std::string_view value_name; // "FILE"; empty for a flag
    std::string_view description;
    Need need = Need::Optional;
    CompiledDefault fallback = CompiledDefault::None;
};

// The options a verb takes, in the order its usage line shows them.
using OptionTable = std::span<Option const>;

bool is_help_argument(std::string_view arg);

class ParsedOptions {
public:
    // The value of a Value option, if it was given.
    std::optional<std::string_view> value(std::string_view name) const;

    // Every value of a RepeatedValue option, in command-line order.
    std::vector<std::string_view> values(std::string_view name) const;

    bool flag(std::string_view name) const;

    // -h or --help stood where an option may: nothing else was checked.
    bool help_requested() const { return m_help; }

private:
    friend Result<ParsedOptions> parse_options(std::span<char const* const>, OptionTable);
    std::map<std::string_view, std::vector<std::string_view>, std::less<>> m_values;
    bool m_help = false;
};

// Parses "--name [VALUE]" options; anything else (unknown option, a missing
// value, a Value option given twice, a positional argument, a required
// option left out) is a usage error. -h or --help where an option may stand
// asks for the help instead, whatever follows it.
Result<ParsedOptions> parse_options(std::span<char const* const> args, OptionTable table);

}
