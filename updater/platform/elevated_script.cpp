#include "updater/platform/elevated_script.h"

#include <corvalto/utf8.h>

namespace corvalto::updater::platform {

std::string_view const swap_program_js = "function run(argv) {\n"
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

std::string replacement_script(std::string_view swap_command, ElevatedMove const& move, MoveDialect dialect)
{
    auto const s = shell_quote(path_text(move.staging));
    auto const a = shell_quote(path_text(move.bundle));
    auto const b = shell_quote(path_text(move.backup));
    std::string const mv = dialect == MoveDialect::Gnu ? "mv -fT -- " : "mv -f -- ";
    std::string const owner = std::to_string(move.owner) + ":" + std::to_string(move.group);
    // Once root owns the staging tree only root can remove it: every way
    // out without the new tree in place removes it first.
    std::string script = "chown -hR " + owner + " -- " + s + " || { rm -rf -- " + s + "; exit 1; }; ";
    script += "case \"$(";
    script += swap_command;
    script += " " + s + " " + a;
    // The replaced tree is at the staging path after a swap, at the backup
    // path after the moves: removed, or kept at the backup path for the
    // installing user. Either way the new tree is in place by then.
    std::string after_swap = "rm -rf -- " + s;
    std::string after_moves = "rm -rf -- " + b;
    if (move.keep_previous_for) {
        auto const chown = "chown -hR " + std::to_string(move.keep_previous_for->first) + ":"
            + std::to_string(move.keep_previous_for->second) + " -- " + b;
        after_swap = mv + s + " " + b + " && " + chown;
        after_moves = chown;
    }
    script += " 2>/dev/null)\" in swapped) " + after_swap;
    script += ";; failed) " + mv + a + " " + b;
    script += " && { " + mv + s + " " + a;
    script += " || { " + mv + b + " " + a;
    script += "; rm -rf -- " + s + "; exit 1; }; } || { rm -rf -- " + s + "; exit 1; }; " + after_moves;
    script += ";; *) rm -rf -- " + s + "; exit 1;; esac; exit 0";
    return script;
}

std::string elevated_script(std::string_view js, ElevatedMove const& move)
{
    auto const command = "/usr/bin/osascript -l JavaScript -e " + shell_quote(js);
    return replacement_script(command, move, MoveDialect::Bsd);
}

std::string helper_script(std::filesystem::path const& helper, ElevatedMove const& move)
{
    return replacement_script(shell_quote(path_text(helper)), move, MoveDialect::Gnu);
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
