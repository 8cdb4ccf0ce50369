#include "help.h"

#include "options.h"
#include "report.h"
#include "verb_module.h"

#include "updater/verify/minisign.h"

#include <algorithm>
#include <corvalto/settings.h>
#include <cstdio>

namespace corvalto::tool {

namespace {

constexpr std::string_view tool_name = "corvalto-update";

constexpr std::string_view exit_statuses
    = "exit status:\n"
      "  0  success\n"
      "  1  failure; the failure's message is the last line on standard error\n"
      "  2  bad usage\n";

std::string option_synopsis(Option const& option)
{
    std::string text(option.name);
    if (option.kind != OptionKind::Flag)
        text += " " + std::string(option.value_name);
    if (option.need == Need::Optional)
        text = "[" + text + "]";
    if (option.kind == OptionKind::RepeatedValue)
        text += "...";
    return text;
}

// What the tool uses when the option is not given, as this build has it.
std::optional<std::string> default_text(CompiledDefault fallback)
{
    if (fallback == CompiledDefault::None)
        return std::nullopt;
    auto settings = compiled_settings();
    if (!settings)
        return "unavailable: " + settings.error().message;
    auto const& section = settings->updater_section;
    switch (fallback) {
    case CompiledDefault::None:
        break;
    case CompiledDefault::Endpoints: {
        std::string endpoints;
        if (section.is_object() && section.contains("endpoints") && section["endpoints"].is_array())
            for (auto const& endpoint : section["endpoints"])
                if (endpoint.is_string())
                    endpoints += (endpoints.empty() ? "" : " ") + endpoint.get<std::string>();
        return endpoints.empty() ? "none" : endpoints;
    }
    case CompiledDefault::PublicKey: {
        if (!section.is_object() || !section.contains("pubkey") || !section["pubkey"].is_string())
            return "none";
        auto id = updater::public_key_id(section["pubkey"].get<std::string>());
        return id ? "the compiled-in key, id " + *id : "the compiled-in key, unreadable: " + id.error().message;
    }
    case CompiledDefault::ApplicationVersion:
        return settings->version_text;
    case CompiledDefault::Bundle: {
        // Finding it means reading the updater section as the update verb
        // does, with that verb's libraries: its module knows.
        auto entry = verb_module_symbol("update", bundle_default_entry);
        if (!entry)
            return "unavailable: " + entry.error().message;
        std::string text;
        reinterpret_cast<decltype(&corvalto_update_bundle_default)> (*entry)(text);
        return text;
    }
    }
    return std::nullopt;
}

constexpr size_t line_width = 80;

// Prints "  NAME  TEXT", TEXT aligned at `column` and wrapped at spaces to
// fit the line width.
void print_entry(std::string const& name, std::string_view text, size_t column)
{
    std::printf("  %-*s", int(column - 2), name.c_str());
    size_t const room = line_width > column + 20 ? line_width - column : 20;
    bool first = true;
    auto print_line = [&](std::string_view line) {
        std::printf("%*s%.*s\n", first ? 0 : int(column), "", int(line.size()), line.data());
        first = false;
    };
    while (text.size() > room) {
        size_t cut = text.rfind(' ', room);
        if (cut == std::string_view::npos || cut == 0)
            break;
        print_line(text.substr(0, cut));
        text.remove_prefix(cut + 1);
    }
    print_line(text);
}

}

std::string usage_line(VerbSpec const& verb)
{
    std::string line = std::string(tool_name) + " " + std::string(verb.name);
    for (auto const& option : verb.options)
        line += " " + option_synopsis(option);
    return line;
}

int print_verb_help(VerbSpec const& verb)
{
    std::printf("usage: %s\n\n%.*s\n\noptions:\n", usage_line(verb).c_str(), int(verb.description.size()), verb.description.data());
    constexpr std::string_view help_option = "-h, --help";
    size_t column = help_option.size();
    for (auto const& option : verb.options)
        column = std::max(column, option.name.size() + 1 + option.value_name.size());
    column += 4;
    for (auto const& option : verb.options) {
        std::string name(option.name);
        if (option.kind != OptionKind::Flag)
            name += " " + std::string(option.value_name);
        print_entry(name, option.description, column);
        // A default is a value to copy: never broken across lines.
        if (auto fallback = default_text(option.fallback))
            std::printf("%*s(default: %s)\n", int(column), "", fallback->c_str());
    }
    print_entry(std::string(help_option), "show this help and exit", column);
    std::printf("\n%.*s", int(exit_statuses.size()), exit_statuses.data());
    return exit_ok;
}

int print_tool_help()
{
    std::printf("usage: %.*s <verb> [options]\n"
                "       %.*s <verb> -h | --help\n"
                "       %.*s --version\n\n"
                "The updater of this build on the command line, for release engineers: each\n"
                "verb runs exactly the code the app runs.\n\nverbs:\n",
        int(tool_name.size()), tool_name.data(), int(tool_name.size()), tool_name.data(), int(tool_name.size()), tool_name.data());
    constexpr std::string_view version_option = "--version";
    size_t column = version_option.size();
    for (auto const& verb : verb_table())
        column = std::max(column, verb.name.size());
    column += 4;
    for (auto const& verb : verb_table())
        print_entry(std::string(verb.name), verb.summary, column);
    print_entry(std::string(version_option), "print the version of this build and exit", column);
    std::printf("\n%.*s", int(exit_statuses.size()), exit_statuses.data());
    return exit_ok;
}

int print_tool_version()
{
    auto settings = compiled_settings();
    if (!settings)
        return report_failure(settings.error());
    std::printf("%.*s %s\n", int(tool_name.size()), tool_name.data(), settings->version_text.c_str());
    return exit_ok;
}

int report_tool_usage()
{
    std::fprintf(stderr, "usage: %.*s <verb> [options]; verbs:", int(tool_name.size()), tool_name.data());
    for (auto const& verb : verb_table())
        std::fprintf(stderr, " %.*s", int(verb.name.size()), verb.name.data());
    std::fputs("\n", stderr);
    return exit_usage;
}

}
