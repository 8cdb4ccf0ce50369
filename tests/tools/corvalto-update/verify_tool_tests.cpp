/*
 * Runs the updater's verify command as a child process and compares its exit code, stdout and last
 * stderr line with a table of cases. The fixture directory supplies the packages, signatures and
 * keys and is also the child's working directory, so arguments such as `package` and
 * `@key.pub.b64` resolve there. The helper forks, sends the child's output to two files in that
 * directory, waits, and reads them back. Those two files are reused by each run, so runs must
 * follow one another. The test writes its extra input files before the loop that needs them.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvalto::test;

namespace {

// The exit code stays -1 for a child that did not exit normally, for instance one ended by a
// signal. No case expects -1, so such a run fails.
struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;

    // Just one trailing newline is dropped before the search: "a\nb\n" gives "b", text without a
    // newline is returned whole, and output that ends in a blank line gives an empty string.
    std::string last_err_line() const
    {
        std::string text = err;
        if (text.ends_with('\n'))
            text.pop_back();
        return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    }
};

// Runs `corvalto-update verify ARGS...` in the fixture directory.
Outcome run_verify(std::vector<std::string> args)
{
    auto const& dir = minisign_fixtures();
    auto out_path = dir / "tool.out";
    auto err_path = dir / "tool.err";
    // execv does no PATH search and takes the whole argument list, so the tool's path and the
    // subcommand go in front. The vector is a copy, so the caller's case stays as it was.
    args.insert(args.begin(), { CORVALTO_UPDATE_TOOL, "verify" });
    pid_t pid = fork();
    if (pid == 0) {
        // Directory and streams are changed in the child only, after the fork, so the test process
        // keeps its own. Exit code 127 stands for a failed setup or a failed execv; no case
        // expects it.
        if (chdir(dir.c_str()) != 0 || !freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr))
            _exit(127);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        // execv needs a null pointer after the last argument. The pointers lead into `args`, which
        // must not change once they are taken.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers the child
        // inherited from the test process.
        _exit(127);
    }
    int status = 0;
    // The output files are complete only once the child has ended, so the wait must come before
    // they are read.
    waitpid(pid, &status, 0);
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path), read_file(err_path) };
}

}

TEST(VerifyTool, ChecksRealSignaturesWithTheUpdatersRules)
{
    auto const& dir = minisign_fixtures();
    std::string const signature = fixture_text("versioned.sig.b64");
    std::string const key = fixture_text("key.pub.b64");
    // `base64 -w0 f; echo > file` and `base64 -w0 f > file` both work as @PATH.
    write_file(dir / "sig-newline.b64", signature + "\n");
    write_file(dir / "sig-crlf.b64", signature + "\r\n");
    // One line ending after the text is accepted, a second is not. The case for this file expects
    // symbol 10, a newline, at offset signature.size(), the index just past the signature text.
    write_file(dir / "sig-two-newlines.b64", signature + "\n\n");
    std::string const mismatch
        = "The update was signed for version 1.0.4 but the update endpoint announced version 1.0.5. The endpoint response may have been tampered with to force installing a different release.";

    struct Case {
        std::string label;
        std::vector<std::string> args;
        int exit_code;
        std::string last_line; // empty: stderr must be empty
    };
    // Exit code 0 means verified, 1 a failed check or an unreadable file, and 2 wrong usage: an
    // option that is missing, unknown, repeated or without its value. The raw .minisig row fails
    // at offset 9 because the file starts with the word "untrusted", nine letters, followed by a
    // space, which is symbol 32.
    std::vector<Case> const cases = {
        { "texts", { "--package", "package", "--signature", signature, "--pubkey", key, "--version", "1.0.4" }, 0, "" },
        { "@PATH without newline", { "--package", "package", "--signature", "@versioned.sig.b64", "--pubkey", "@key.pub.b64", "--version", "1.0.4" }, 0, "" },
        { "@PATH with newline", { "--signature", "@sig-newline.b64", "--pubkey", key, "--version", "1.0.4", "--package", "package" }, 0, "" },
        { "@PATH with CRLF", { "--package", "package", "--signature", "@sig-crlf.b64", "--pubkey", key, "--version", "1.0.4" }, 0, "" },
        { "@PATH with two newlines", { "--package", "package", "--signature", "@sig-two-newlines.b64", "--pubkey", key, "--version", "1.0.4" }, 1,
            "Invalid symbol 10, offset " + std::to_string(signature.size()) + "." },
        { "empty package", { "--package", "empty", "--signature", "@empty.sig.b64", "--pubkey", key, "--version", "1.0.4" }, 0, "" },
        { "legacy", { "--package", "package", "--signature", "@legacy.sig.b64", "--pubkey", key, "--version", "1.0.4" }, 0, "" },
        { "version mismatch", { "--package", "package", "--signature", signature, "--pubkey", key, "--version", "1.0.5" }, 1, mismatch },
        { "required version present", { "--package", "package", "--signature", signature, "--pubkey", key, "--version", "1.0.4", "--require-signed-version" }, 0, "" },
        { "required version absent", { "--package", "package", "--signature", "@unversioned.sig.b64", "--pubkey", key, "--version", "1.0.4", "--require-signed-version" }, 1,
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. Re-sign and re-publish this release, or disable `requireSignedVersion`." },
        { "raw .minisig", { "--package", "package", "--signature", "@versioned.minisig", "--pubkey", key, "--version", "1.0.4" }, 1, "Invalid symbol 32, offset 9." },
        { "other key", { "--package", "package", "--signature", signature, "--pubkey", "@other.pub.b64", "--version", "1.0.4" }, 1,
            "The signature was created with a different key than the one provided" },
        { "missing package file", { "--package", "absent", "--signature", signature, "--pubkey", key, "--version", "1.0.4" }, 1, "absent: No such file or directory (os error 2)" },
        { "missing signature file", { "--package", "package", "--signature", "@absent", "--pubkey", key, "--version", "1.0.4" }, 1, "absent: No such file or directory (os error 2)" },
        { "missing option", { "--package", "package", "--signature", signature, "--pubkey", key }, 2,
            "usage: corvalto-update verify --package FILE --signature SIG --pubkey KEY --version V [--require-signed-version]" },
        { "option without value", { "--package", "package", "--signature", signature, "--pubkey", key, "--version" }, 2,
            "usage: corvalto-update verify --package FILE --signature SIG --pubkey KEY --version V [--require-signed-version]" },
        { "unknown option", { "--package", "package", "--signature", signature, "--pubkey", key, "--version", "1.0.4", "--force" }, 2,
            "usage: corvalto-update verify --package FILE --signature SIG --pubkey KEY --version V [--require-signed-version]" },
        { "option twice", { "--package", "package", "--package", "package", "--signature", signature, "--pubkey", key, "--version", "1.0.4" }, 2,
            "usage: corvalto-update verify --package FILE --signature SIG --pubkey KEY --version V [--require-signed-version]" },
    };
    std::string tampered = fixture_text("package");
    // Flipping one bit keeps the length the same, so only the content can give the change away.
    // The package must not be empty.
    tampered[0] ^= 0x01;
    write_file(dir / "tampered", tampered);

    auto all = cases;
    all.push_back({ "tampered package", { "--package", "tampered", "--signature", signature, "--pubkey", key, "--version", "1.0.4" }, 1, "The signature verification failed" });
    for (auto const& c : all) {
        SCOPED_TRACE(c.label);
        auto outcome = run_verify(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        // An empty expectation applies to the whole of stderr, so a success that also prints
        // something fails.
        if (c.last_line.empty())
            EXPECT_EQ(outcome.err, "");
        else
            EXPECT_EQ(outcome.last_err_line(), c.last_line);
    }
}
