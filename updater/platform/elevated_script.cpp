#include "updater/platform/elevated_script.h"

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

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8_sequence_length(std::string_view s)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        // No overlong forms, no UTF-16 surrogates.
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F))
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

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
    std::filesystem::path const& bundle, std::filesystem::path const& backup)
{
    auto const s = shell_quote(path_text(staging));
    auto const a = shell_quote(path_text(bundle));
    auto const b = shell_quote(path_text(backup));
    std::string script = "case \"$(";
    script += swap_command;
    script += " " + s + " " + a;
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
    return replacement_script(shell_quote(path_text(helper)), move.staging, move.bundle, move.backup);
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
