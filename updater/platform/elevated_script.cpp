#include "updater/platform/elevated_script.h"

#include <corvalto/utf8.h>

namespace corvalto::updater::platform {

std::string_view const swap_program_js =
    "function run(argv) {\n"
    "  ObjC.import(\"stdio\");\n"
    "  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";\n"
    "}";

std::string shell_quote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string path_text(std::filesystem::path const& path)
{
    std::string_view raw = path.native();
    std::string text;
    text.reserve(raw.size());
    while (!raw.empty()) {
        size_t length = utf8_sequence_length(raw);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            length = 1;
        } else {
            text += raw.substr(0, length);
        }
        raw.remove_prefix(length);
    }
    return text;
}

std::string replacement_script(std::string_view swap_command, std::filesystem::path const& staging,
    std::filesystem::path const& bundle, std::filesystem::path const& backup,
    std::optional<std::pair<unsigned, unsigned>> keep_previous_for)
{
    auto const s = shell_quote(path_text(staging));
    auto const a = shell_quote(path_text(bundle));
    auto const b = shell_quote(path_text(backup));
    std::string script = "case \"$(";
    script += swap_command;
    script += " " + s + " " + a;
    if (keep_previous_for) {
        // The new tree is in place once swapped or moved: status 0 whatever
        // becomes of the previous one.
        auto const chown = "chown -hR " + std::to_string(keep_previous_for->first) + ":"
            + std::to_string(keep_previous_for->second) + " " + b;
        script += " 2>/dev/null)\" in swapped) mv -f " + s + " " + b + " && " + chown + "; exit 0";
        script += ";; failed) mv -f " + a + " " + b;
        script += " && { mv -f " + s + " " + a;
        script += " || { mv -f " + b + " " + a;
        script += "; exit 1; }; } && { " + chown + "; exit 0; }";
        script += ";; *) exit 1;; esac";
        return script;
    }
    script += " 2>/dev/null)\" in swapped) rm -rf " + s;
    script += ";; failed) mv -f " + a + " " + b;
    script += " && { mv -f " + s + " " + a;
    script += " || { mv -f " + b + " " + a;
    script += "; exit 1; }; } && rm -rf " + b;
    script += ";; *) exit 1;; esac";
    return script;
}

std::string elevated_script(std::string_view js, std::filesystem::path const& staging,
    std::filesystem::path const& bundle, std::filesystem::path const& backup)
{
    auto const command = "/usr/bin/osascript -l JavaScript -e " + shell_quote(js);
    return replacement_script(command, staging, bundle, backup);
}

std::string helper_script(std::filesystem::path const& helper, ElevatedMove const& move)
{
    return replacement_script(shell_quote(path_text(helper)), move.staging, move.bundle, move.backup, move.keep_previous_for);
}

std::string applescript_literal(std::string_view text)
{
    std::string literal = "\"";
    for (char c : text) {
        if (c == '\\')
            literal += "\\\\";
        else if (c == '"')
            literal += "\\\"";
        else
            literal += c;
    }
    literal += '"';
    return literal;
}

std::string applescript_source(std::string_view script)
{
    return "do shell script " + applescript_literal(script) + " with administrator privileges";
}

std::vector<std::string> pkexec_command(std::filesystem::path const& helper, ElevatedMove const& move)
{
    return { "/usr/bin/pkexec", "/bin/sh", "-c", helper_script(helper, move) };
}

}
