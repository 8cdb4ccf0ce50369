// g++ 12 warns, wrongly, that std::regex's compiled automaton may be used
// uninitialized once inlined at -O1 (the sanitizer build); the warning is an
// error there.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "site.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvalto;
using nlohmann::json;

namespace {

std::string const tool_path = std::string(CORVALTO_BINARY_DIR) + "/tools/corvalto-update";

struct ToolRun {
    int status;
    std::string out;
    std::string err;

    std::string last_error_line() const
    {
        auto text = err;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        auto at = text.rfind('\n');
        return at == std::string::npos ? text : text.substr(at + 1);
    }
};

// `environment`: assignments the tool runs with ("NAME=value ..."); `tool`:
// which build of the tool.
ToolRun run_tool(std::string const& arguments, std::string const& environment = "", std::string const& tool = tool_path)
{
    auto dir = test::scratch_dir();
    int status = test::run_shell(environment + " " + tool + " " + arguments + " >" + (dir / "tool.out").string()
        + " 2>" + (dir / "tool.err").string());
    return { status, test::read_file(dir / "tool.out"), test::read_file(dir / "tool.err") };
}

// The tool keeps an update log under XDG_STATE_HOME: a scratch folder here,
// never the state folder of whoever runs the tests.
class ScratchStateHome final : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("XDG_STATE_HOME", (test::scratch_dir() / "state").c_str(), 1); }
};
[[maybe_unused]] auto* const scratch_state_home = ::testing::AddGlobalTestEnvironment(new ScratchStateHome);

struct MeasuredRun {
    int status;
    std::string err;
    long peak_kib; // the tool's peak resident memory, ru_maxrss of wait4
};

// Runs the tool straight from this process, no shell in between, with
// `environment` added to this process's, and measures it. The peak also
// covers the forked copy of this process before exec, a small part of it.
MeasuredRun run_tool_measured(std::vector<std::string> arguments, std::vector<std::string> environment = {})
{
    auto err_path = test::scratch_dir() / "measured.err";
    arguments.insert(arguments.begin(), tool_path);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (char** variable = environ; *variable; ++variable)
        environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int out = ::open("/dev/null", O_WRONLY);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            _exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage { };
    ::wait4(pid, &status, 0, &usage);
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(err_path), usage.ru_maxrss };
}

// Offers the test package as release 1.0.4, signed by `key`, at
// `folder`/latest-mac.json; gives the options that point the tool there.
// `package_route` adds to the package's route (its transfer mode),
// `manifest` to the manifest's members.
std::string offer_release(std::string const& folder, test::SigningKey const& key,
    json const& package_route = json::object(), json const& manifest = json::object())
{
    auto& site = test::HttpsSite::instance();
    auto package = test::test_package();
    auto signature = key.sign(package, "timestamp:1\tfile:Corvalto.app.tar.gz\tversion:1.0.4");
    json route = { { "body_file", package.string() } };
    route.update(package_route);
    site.route(folder + "/pkg.tar.gz", route);
    json body = { { "version", "v1.0.4" }, { "url", site.url(folder + "/pkg.tar.gz") }, { "signature", signature } };
    body.update(manifest);
    site.route(folder + "/latest-mac.json", { { "body", body.dump() } });
    return " --endpoint " + site.url(folder + "/latest-mac.json") + " --ca-file " + site.ca_file();
}

// Runs the tool with its stderr on a pseudo-terminal (`script` makes one)
// and its stdout in a file; gives the exit status and what the terminal showed.
std::pair<int, std::string> run_tool_on_terminal(std::string const& arguments)
{
    auto dir = test::scratch_dir();
    std::string command = tool_path + " " + arguments + " >" + (dir / "pty-tool.out").string();
    int status = test::run_shell("script -qec '" + command + "' /dev/null </dev/null >" + (dir / "pty.log").string() + " 2>&1");
    return { status, test::read_file(dir / "pty.log") };
}

std::vector<std::string> split_fields(std::string const& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

// The tool's rendering of a byte count, for what the progress line shows.
std::string size_text(uintmax_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f KiB", double(bytes) / 1024);
    return text;
}

}

TEST(Tool, CheckAndDownloadEndToEnd)
{
    auto& site = test::HttpsSite::instance();
    auto package = test::test_package();
    test::SigningKey key("tool");
    std::string common = offer_release("/tool", key);

    auto newer = run_tool("check" + common);
    EXPECT_EQ(newer.status, 0) << newer.err;
    EXPECT_EQ(newer.out, "\"1.0.4\"\n");

    auto same = run_tool("check --current 1.0.4" + common);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "null\n");

    auto output = test::scratch_dir() / "downloaded.tar.gz";
    auto downloaded = run_tool("download" + common + " --pubkey " + key.pubkey_text() + " --output " + output.string());
    EXPECT_EQ(downloaded.status, 0) << downloaded.err;
    EXPECT_EQ(downloaded.out, "\"1.0.4\"\n");
    EXPECT_EQ(test::read_file(output), test::read_file(package));

    // Verified against the compiled-in key, which did not sign it: no file.
    auto refused_output = test::scratch_dir() / "refused.tar.gz";
    auto refused = run_tool("download" + common + " --output " + refused_output.string());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.last_error_line(), "The signature was created with a different key than the one provided");
    EXPECT_FALSE(std::filesystem::exists(refused_output));
    for (auto const& entry : std::filesystem::directory_iterator(test::scratch_dir()))
        EXPECT_EQ(entry.path().filename().string().find(".refused.tar.gz."), std::string::npos) << entry.path();

    auto untrusted = run_tool("check --endpoint " + site.url("/tool/latest-mac.json"));
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_EQ(untrusted.last_error_line(), "error sending request for url (" + site.url("/tool/latest-mac.json") + ")");
}

// The whole update as the page's install command runs it, over a scratch
// bundle: installed when the key signed it, the bundle untouched otherwise.
TEST(Tool, UpdateInstallsTheOfferedReleaseOverTheBundle)
{
    test::SigningKey key("tool-update");
    auto bundle = test::scratch_dir() / "update" / "Corvalto.app";
    test::make_application_folder(bundle);
    test::write_file(bundle / "old-version", "1.0.3");
    std::string common = offer_release("/tool-update", key) + " --bundle " + bundle.string();

    auto same = run_tool("update --current 1.0.4 --pubkey " + key.pubkey_text() + common);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "null\n");
    EXPECT_TRUE(std::filesystem::exists(bundle / "old-version"));

    // Verified against the compiled-in key, which did not sign it.
    auto refused = run_tool("update" + common);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.last_error_line(), "The signature was created with a different key than the one provided");
    EXPECT_TRUE(std::filesystem::exists(bundle / "old-version"));

    auto updated = run_tool("update --pubkey " + key.pubkey_text() + common);
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(updated.out, "\"1.0.4\"\n");
    EXPECT_FALSE(std::filesystem::exists(bundle / "old-version"));
    EXPECT_EQ(std::filesystem::file_size(bundle / "Contents/MacOS/Corvalto"), 300000u);
}

// Each step a verb runs leaves one line in the user's update log, as the
// app's steps do; a package address's secrets never reach it.
TEST(Tool, EachStepLeavesALineInTheUpdateLog)
{
    test::SigningKey key("tool-log");
    auto const state = test::scratch_dir() / "log-state";
    std::string const environment = "XDG_STATE_HOME=" + state.string();
    auto const bundle = test::scratch_dir() / "log" / "Corvalto.app";
    test::make_application_folder(bundle);
    std::string const offer = offer_release("/tool-log", key) + " --current 1.0.3";
    std::string const into = " --bundle " + bundle.string();
    auto const address = test::unreachable_url("/pkg.tar.gz");
    auto const secret_address = "https://user:hunter2@" + address.substr(8) + "?token=s3cr3t";
    std::string const unreachable = offer_release("/tool-log-secret", key, json::object(), { { "url", secret_address } })
        + " --current 1.0.3";

    EXPECT_EQ(run_tool("check" + offer, environment).status, 0);
    EXPECT_EQ(run_tool("update" + offer + into, environment).status, 1); // the compiled-in key did not sign it
    auto const updated = run_tool("update --pubkey " + key.pubkey_text() + offer + into, environment);
    EXPECT_EQ(updated.status, 0) << updated.err;
    auto const failed = run_tool("update --pubkey " + key.pubkey_text() + unreachable + into, environment);
    EXPECT_EQ(failed.last_error_line(), "error sending request for url (" + secret_address + ")");

    // Each line without its time and duration, checked apart.
    std::regex const time("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
    std::regex const duration("duration_ms=[0-9]+");
    auto const text = test::read_file(state / "corvalto/update.log");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto const fields = split_fields(line);
        ASSERT_EQ(fields.size(), 7u) << line;
        EXPECT_TRUE(std::regex_match(fields[0], time)) << fields[0];
        EXPECT_TRUE(std::regex_match(fields[5], duration)) << fields[5];
        lines.push_back(fields[1] + " " + fields[2] + " " + fields[3] + " " + fields[4] + " " + fields[6]);
    }
    auto const bytes = "bytes=" + std::to_string(std::filesystem::file_size(test::test_package()));
    std::vector<std::string> const expected = {
        "step=check from=1.0.3 to=1.0.4 bytes=- result=ok",
        "step=check from=1.0.3 to=1.0.4 bytes=- result=ok",
        "step=download from=1.0.3 to=1.0.4 " + bytes + " result=ok",
        "step=verify from=1.0.3 to=1.0.4 " + bytes + " error=The signature was created with a different key than the one provided",
        "step=check from=1.0.3 to=1.0.4 bytes=- result=ok",
        "step=download from=1.0.3 to=1.0.4 " + bytes + " result=ok",
        "step=verify from=1.0.3 to=1.0.4 " + bytes + " result=ok",
        "step=install from=1.0.3 to=1.0.4 " + bytes + " result=ok",
        "step=check from=1.0.3 to=1.0.4 bytes=- result=ok",
        "step=download from=1.0.3 to=1.0.4 bytes=0 error=error sending request for url (" + address + ")",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

// Built for a system package, the tool leaves updates to the package manager:
// its update refuses before it asks the server anything, and the bundle stays.
TEST(Tool, UpdateOfAPackageManagedBuildIsRefused)
{
    test::SigningKey key("tool-packaged");
    auto bundle = test::scratch_dir() / "packaged" / "Corvalto.app";
    std::filesystem::create_directories(bundle);
    test::write_file(bundle / "old-version", "1.0.3");
    std::string const packaged_tool = std::string(CORVALTO_BINARY_DIR) + "/tests/network/packaged-tool/corvalto-update";

    auto refused = run_tool("update --pubkey " + key.pubkey_text() + offer_release("/tool-packaged", key) + " --bundle "
            + bundle.string(),
        "", packaged_tool);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.last_error_line(), "Updates for this installation come from the system's package manager");
    EXPECT_TRUE(test::HttpsSite::instance().requests("/tool-packaged/latest-mac.json").empty());
    EXPECT_TRUE(std::filesystem::exists(bundle / "old-version"));
}

// Without --bundle the tool installs over the application folder it sits in;
// a build tree's tools folder is none, and is left as it is.
TEST(Tool, UpdateWithoutABundleReplacesOnlyTheApplicationFolderAroundTheTool)
{
    test::SigningKey key("tool-update-default");
    auto const tools = std::filesystem::path(tool_path).parent_path();
    auto listing = [&] {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(tools))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto const before = listing();
    auto refused = run_tool("update --pubkey " + key.pubkey_text() + offer_release("/tool-update-default", key));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.last_error_line(),
        "`" + tools.string() + "` is not an application folder: it has no Info.plist naming the application.");
    EXPECT_EQ(listing(), before);
}

// Each verb's help names every option the verb accepts, on stdout, exit 0;
// the tool's help names every verb.
TEST(Tool, HelpOfEachVerbNamesItsOptions)
{
    struct Case {
        std::string verb;
        std::vector<std::string> options;
    };
    std::vector<Case> const cases = {
        { "verify", { "--package", "--signature", "--pubkey", "--version", "--require-signed-version" } },
        { "check", { "--endpoint", "--current", "--ca-file", "--json" } },
        { "download", { "--endpoint", "--current", "--pubkey", "--ca-file", "--output", "--timing" } },
        { "install", { "--package", "--bundle" } },
        { "update", { "--endpoint", "--current", "--pubkey", "--bundle", "--ca-file" } },
    };
    auto version = run_tool("--version");
    EXPECT_EQ(version.status, 0) << version.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(version.out, match, std::regex("corvalto-update (\\S+)\n"))) << version.out;
    std::string const application_version = match[1];

    auto tool_help = run_tool("--help");
    EXPECT_EQ(tool_help.status, 0);
    EXPECT_EQ(tool_help.err, "");
    EXPECT_EQ(run_tool("-h").out, tool_help.out);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.verb);
        EXPECT_NE(tool_help.out.find("\n  " + c.verb + " "), std::string::npos) << tool_help.out;
        for (std::string flag : { "-h", "--help" }) {
            // Help wins over whatever else is on the line, even what is missing.
            auto help = run_tool(c.verb + " " + flag + " --no-such-option");
            EXPECT_EQ(help.status, 0);
            EXPECT_EQ(help.err, "");
            EXPECT_TRUE(help.out.starts_with("usage: corvalto-update " + c.verb + " ")) << help.out;
            for (auto const& option : c.options)
                EXPECT_NE(help.out.find("\n  " + option + " "), std::string::npos) << option << "\n"
                                                                                   << help.out;
            EXPECT_NE(help.out.find("exit status:"), std::string::npos);
            // The compiled-in Application version is the default of --current.
            if (std::ranges::count(c.options, "--current")) {
                EXPECT_NE(help.out.find("(default: " + application_version + ")"), std::string::npos) << help.out;
            }
        }
    }
}

// check --json: what a release script reads of the offered release.
TEST(Tool, CheckJsonDescribesTheOfferedRelease)
{
    test::SigningKey key("tool-json");
    auto& site = test::HttpsSite::instance();
    struct Case {
        std::string label;
        json manifest;
        std::string options;
        std::optional<json> expected_date; // none: nothing is offered, the answer is null
    };
    std::vector<Case> const cases = {
        { "with a date", { { "pub_date", "2026-12-17T02:00:00+01:00" } }, "", "2026-12-17T02:00:00+01:00" },
        { "without a date", json::object(), "", nullptr },
        { "nothing newer", json::object(), " --current 1.0.4", std::nullopt },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.label);
        std::string folder = "/tool-json-" + std::to_string(i);
        auto run = run_tool("check --json" + c.options + offer_release(folder, key, json::object(), c.manifest));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        if (!c.expected_date) {
            EXPECT_EQ(run.out, "null\n");
            continue;
        }
        json expected = {
            { "version", "1.0.4" },
            { "url", site.url(folder + "/pkg.tar.gz") },
            { "key_id", key.key_id() },
            { "trusted_comment", "timestamp:1\tfile:Corvalto.app.tar.gz\tversion:1.0.4" },
            { "pub_date", *c.expected_date },
        };
        EXPECT_EQ(json::parse(run.out), expected) << run.out;
        EXPECT_TRUE(run.out.ends_with("}\n")) << "one object on one line";
    }
}

// download and update show one progress line on a terminal while the package
// arrives, install while it unpacks, each ended once; with stderr in a file
// they add nothing to it.
TEST(Tool, ProgressLineOnlyOnATerminal)
{
    test::SigningKey key("tool-progress");
    auto const package = test::test_package();
    auto const total = size_text(std::filesystem::file_size(package));
    std::string const rate = ", [0-9.]+ [KMG]?i?B/s, done in 0:0[0-9]";
    std::string const with_total = total + " of " + total + " \\(100%\\)";
    auto offer = [&](std::string const& folder, json const& package_route) {
        return offer_release(folder, key, package_route) + " --pubkey " + key.pubkey_text();
    };
    struct Case {
        std::string label;
        std::string arguments; // the output or the bundle follows
        std::string final_line; // a regex
        std::string out;
    };
    std::vector<Case> const cases = {
        { "download, length announced", "download" + offer("/tool-progress-length", json::object()) + " --output",
            "download: " + with_total + rate, "\"1.0.4\"\n" },
        { "download, no length", "download" + offer("/tool-progress-chunked", { { "mode", "chunked" }, { "chunk", 16384 } }) + " --output",
            "download: " + total + rate, "\"1.0.4\"\n" },
        { "update", "update" + offer("/tool-progress-update", json::object()) + " --bundle",
            "download: " + with_total + rate, "\"1.0.4\"\n" },
        { "install", "install --package " + package.string() + " --bundle",
            "install: 5 entries, " + with_total + rate, "" },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.label);
        auto target = [&](std::string const& run) {
            auto folder = test::scratch_dir() / ("progress-" + std::to_string(i)) / run;
            test::make_application_folder(folder / "Corvalto.app");
            return " " + (folder / (c.arguments.ends_with("--output") ? "out.tar.gz" : "Corvalto.app")).string();
        };

        auto [status, terminal] = run_tool_on_terminal(c.arguments + target("terminal"));
        EXPECT_EQ(status, 0) << terminal;
        // Redrawn in place ("\r" ... erase to the line's end), ended once.
        EXPECT_TRUE(std::regex_search(terminal, std::regex("\r" + c.final_line + "\x1b\\[K\r?\n$"))) << terminal;
        EXPECT_EQ(std::ranges::count(terminal, '\n'), 1) << terminal;

        auto redirected = run_tool(c.arguments + target("file"));
        EXPECT_EQ(redirected.status, 0) << redirected.err;
        EXPECT_EQ(redirected.err, "");
        EXPECT_EQ(redirected.out, c.out);
    }
}

// verify reads a prehashed package in pieces: its memory does not grow with
// the package, and a wrong signature still fails as before. It loads
// libsodium, none of the libraries of the verbs that use the network or
// unpack.
TEST(Tool, VerifyStreamsThePackageAndLoadsOnlyWhatItUses)
{
    test::SigningKey key("tool-verify");
    auto const dir = test::scratch_dir() / "verify";
    std::filesystem::create_directories(dir);
    // Packages of 4 KiB and 64 MiB, the large ones mostly a hole: cheap to
    // make, read like any other file.
    auto make_package = [&](std::string const& name, uintmax_t size, std::string const& middle) {
        auto path = dir / name;
        test::write_file(path, "package");
        std::filesystem::resize_file(path, size);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(std::streamoff(size / 2));
        file << middle;
        return path;
    };
    auto const small = make_package("small", 4096, "");
    auto const large = make_package("large", 64 << 20, "");
    auto const tampered = make_package("tampered", 64 << 20, "!");
    std::string const comment = "timestamp:1\tfile:package\tversion:1.0.4";
    std::string const large_signature = key.sign(large, comment);

    struct Case {
        std::string label;
        std::filesystem::path package;
        std::string signature;
        std::string message; // empty: verified
    };
    std::vector<Case> const cases = {
        { "4 KiB", small, key.sign(small, comment), "" },
        { "64 MiB", large, large_signature, "" },
        { "64 MiB, one byte changed", tampered, large_signature, "The signature verification failed" },
    };
    std::map<std::string, long> peak_kib;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto run = run_tool_measured({ "verify", "--package", c.package, "--signature", c.signature, "--pubkey", key.pubkey_text(), "--version", "1.0.4" });
        EXPECT_EQ(run.status, c.message.empty() ? 0 : 1) << run.err;
        EXPECT_EQ(run.err, c.message.empty() ? "" : c.message + "\n");
        peak_kib[c.label] = run.peak_kib;
#ifndef __SANITIZE_ADDRESS__ // the sanitizers' own memory would count
        EXPECT_LT(run.peak_kib, 8 * 1024);
#endif
    }
    // Holding the package, mapped or copied, would add its 64 MiB.
    EXPECT_LT(peak_kib["64 MiB"], peak_kib["4 KiB"] + 4 * 1024);

    auto loaded = run_tool_measured({ "verify", "--package", small, "--signature", cases[0].signature, "--pubkey", key.pubkey_text(), "--version", "1.0.4" },
        { "LD_DEBUG=libs" });
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_NE(loaded.err.find("libsodium.so"), std::string::npos) << loaded.err;
    for (std::string library : { "libcurl", "libarchive", "corvalto-update-" })
        EXPECT_EQ(loaded.err.find(library), std::string::npos) << library << "\n"
                                                               << loaded.err;
}

// The other verbs are modules, loaded only from beside the running tool: a
// copy of the tool without them still shows every help, and a verb whose
// module is missing fails on one line, even with the modules on the library
// search path.
TEST(Tool, VerbModulesAreLoadedOnlyFromBesideTheTool)
{
    auto const dir = test::scratch_dir() / "lonely";
    std::filesystem::create_directories(dir);
    auto const copy = dir / "corvalto-update";
    std::filesystem::copy_file(tool_path, copy);
    auto const module = (dir / "corvalto-update-check.so").string();
    std::string const search_path = "LD_LIBRARY_PATH=" + std::filesystem::path(tool_path).parent_path().string() + " ";

    // Were the module found after all, its request would stay on loopback.
    auto check = test::run_shell(search_path + copy.string() + " check --endpoint " + test::unreachable_url("/lonely.json")
        + " >" + (dir / "out").string() + " 2>" + (dir / "err").string());
    EXPECT_EQ(check, 1);
    EXPECT_EQ(test::read_file(dir / "out"), "");
    EXPECT_EQ(test::read_file(dir / "err"), "corvalto-update: cannot load " + module + ": " + module + ": cannot open shared object file: No such file or directory\n");

    for (std::string verb : { "verify", "check", "download", "install", "update" }) {
        SCOPED_TRACE(verb);
        auto help = test::run_shell(copy.string() + " " + verb + " --help >" + (dir / "out").string() + " 2>" + (dir / "err").string());
        EXPECT_EQ(help, 0);
        EXPECT_TRUE(test::read_file(dir / "out").starts_with("usage: corvalto-update " + verb + " ")) << test::read_file(dir / "out");
        EXPECT_EQ(test::read_file(dir / "err"), "");
    }
}
