#include "help.h"
#include "options.h"
#include "report.h"
#include "verb_module.h"
#include "verbs.h"

#include <string_view>

namespace corvalto::tool {

namespace {

// Options several verbs share, described once.
constexpr Option endpoint_option { "--endpoint", OptionKind::RepeatedValue, "URL",
    "ask this update endpoint; repeat to ask several, in order", Need::Optional, CompiledDefault::Endpoints };
constexpr Option current_option { "--current", OptionKind::Value, "VERSION",
    "the installed version; only a newer release is offered", Need::Optional, CompiledDefault::ApplicationVersion };
constexpr Option pubkey_option { "--pubkey", OptionKind::Value, "KEY",
    "the key the package must be signed with: its text (base64 of the .pub file) or @PATH to read it from a file",
    Need::Optional, CompiledDefault::PublicKey };
constexpr Option ca_file_option { "--ca-file", OptionKind::Value, "PEM",
    "trust this PEM certificate besides the system store (for a test server)" };

constexpr Option verify_options[] = {
    { "--package", OptionKind::Value, "FILE", "the package to check", Need::Required },
    { "--signature", OptionKind::Value, "SIG",
        "the signature as a release manifest carries it (base64 of the .minisig file), or @PATH to read it from a file", Need::Required },
    { "--pubkey", OptionKind::Value, "KEY", "the public key text (base64 of the .pub file), or @PATH", Need::Required },
    { "--version", OptionKind::Value, "V",
        "the version the manifest announces; a version: field in the signed trusted comment must name the same", Need::Required },
    { "--require-signed-version", OptionKind::Flag, "", "refuse a signature whose trusted comment names no version" },
};

constexpr Option check_options[] = {
    endpoint_option,
    current_option,
    ca_file_option,
    { "--json", OptionKind::Flag, "",
        "print the offered release as one JSON object: version, url, key_id, trusted_comment (as signed, not yet verified), pub_date; or null" },
};

constexpr Option download_options[] = {
    endpoint_option,
    current_option,
    pubkey_option,
    ca_file_option,
    { "--output", OptionKind::Value, "FILE", "where the package is written, only once it verified", Need::Required },
    { "--timing", OptionKind::Flag, "", "tell on stderr how long the check, the download and the verification took" },
};

constexpr Option install_options[] = {
    { "--package", OptionKind::Value, "FILE", "the package: a gzip-compressed tar holding one top-level folder", Need::Required },
    { "--bundle", OptionKind::Value, "DIR", "the application folder the package replaces", Need::Required },
};

constexpr Option update_options[] = {
    endpoint_option,
    current_option,
    pubkey_option,
    { "--bundle", OptionKind::Value, "DIR", "the application folder the release replaces", Need::Optional, CompiledDefault::Bundle },
    ca_file_option,
};

constexpr VerbSpec verbs[] = {
    { "verify", "check a package's signature as the updater does before installing",
        "Checks a package's minisign signature exactly as the updater does before\n"
        "installing it. Prints nothing; the exit status tells.",
        verify_options, verify },
    { "check", "ask the update server whether a newer release is offered",
        "Asks the update server whether a newer release is offered, exactly as the\n"
        "app's update check does. Prints null or the offered version as a JSON string.",
        check_options },
    { "download", "check, download and verify the offered release into a file",
        "Checks, downloads and verifies the offered release exactly as the app's\n"
        "install command does, and writes the package to FILE only when it verified.\n"
        "Prints null or the offered version as a JSON string; on a terminal, shows the\n"
        "download's progress on stderr.",
        download_options },
    { "install", "put a package in the place of an application folder",
        "Puts a package in the place of the application folder DIR exactly as the app\n"
        "does after a verified download (atomic swap, pkexec where the folder is not\n"
        "writable). Checks no signature and relaunches nothing. On a terminal, shows\n"
        "the unpacking's progress on stderr.",
        install_options },
    { "update", "check, download, verify and install, without the relaunch",
        "The whole update exactly as the app's install command runs it: check,\n"
        "download, verify and install into DIR, without the relaunch. Prints null or the\n"
        "installed version as a JSON string; on a terminal, shows the download's\n"
        "progress on stderr.",
        update_options },
};

int run_verb(VerbSpec const& verb, std::span<char const* const> args)
{
    auto options = parse_options(args, verb.options);
    if (!options)
        return report_usage(options.error().message, usage_line(verb));
    if (options->help_requested())
        return print_verb_help(verb);
    return verb.run ? verb.run(*options) : run_verb_module(verb.name, *options);
}

}

std::span<VerbSpec const> verb_table()
{
    return verbs;
}

}

using namespace corvalto::tool;

int main(int argc, char** argv)
{
    if (argc < 2)
        return report_tool_usage();
    std::string_view first = argv[1];
    if (is_help_argument(first))
        return print_tool_help();
    if (first == "--version")
        return print_tool_version();
    for (auto const& verb : verb_table())
        if (verb.name == first)
            return run_verb(verb, { argv + 2, static_cast<size_t>(argc - 2) });
    return report_tool_usage();
}
