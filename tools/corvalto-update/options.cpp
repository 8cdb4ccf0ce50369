/*
 * Reads a verb's arguments against its option table into a map from option name to values, which
 * the lookups then query. Keys view the table's names and values view the argument strings, so
 * that text must outlive the result.
 */
#include "options.h"

#include <string>

namespace corvalto::tool {

bool is_help_argument(std::string_view arg)
{
    return arg == "-h" || arg == "--help";
}

std::optional<std::string_view> ParsedOptions::value(std::string_view name) const
{
    // A flag is stored with an empty list, so it yields nothing here; flag() sees it by its key
    // alone.
    auto it = m_values.find(name);
    if (it == m_values.end() || it->second.empty())
        return std::nullopt;
    return it->second.front();
}

std::vector<std::string_view> ParsedOptions::values(std::string_view name) const
{
    auto it = m_values.find(name);
    if (it == m_values.end())
        return {};
    return it->second;
}

bool ParsedOptions::flag(std::string_view name) const
{
    return m_values.contains(name);
}

Result<ParsedOptions> parse_options(std::span<char const* const> args, OptionTable table)
{
    ParsedOptions parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Tested only where an option may stand: in "--package -h" the "-h" is taken as the value.
        if (is_help_argument(arg)) {
            parsed.m_help = true;
            return parsed;
        }
        Option const* option = nullptr;
        for (auto const& candidate : table)
            if (candidate.name == arg)
                option = &candidate;
        if (!option)
            return fail("unknown argument: " + std::string(arg));
        auto& slot = parsed.m_values[option->name];
        if (option->kind == OptionKind::Flag) {
            slot.clear();
            continue;
        }
        if (i + 1 >= args.size())
            return fail("missing value for " + std::string(arg));
        if (option->kind == OptionKind::Value && !slot.empty())
            return fail(std::string(arg) + " given more than once");
        // Stepping past the value keeps the loop from reading it as an option, even when it starts
        // with dashes.
        slot.push_back(args[++i]);
    }
    // Options come in any order, so a missing one is known only after the loop.
    for (auto const& option : table)
        if (option.need == Need::Required && !parsed.value(option.name))
            return fail("missing " + std::string(option.name));
    return parsed;
}

}
