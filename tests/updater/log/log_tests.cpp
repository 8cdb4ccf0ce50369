/*
 * Checks the updater's log from the text of one line up to the files on disk. The first tests call
 * the text and path functions directly, with a fixed time where one is needed. The later ones
 * write through UpdateLog in a scratch folder and look at modes, sizes, rotation, refused places
 * and stderr. There, record takes an event and reports trouble on stderr, while append takes a
 * ready line and returns the error.
 */
#include "test_support.h"

#include "updater/log/update_log.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvalto;
using namespace corvalto::updater::log;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

auto const noon = std::chrono::sys_days(std::chrono::year(2025) / 6 / 1) + 12h + 34min + 56s + 789ms;

// A final newline adds no empty entry, and a last piece without one still counts: "a\nb\n" and
// "a\nb" both give two lines.
std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// lstat does not follow a symbolic link, and the mask drops the file type. The struct starts
// zeroed, so a failed lstat gives 0, which matches none of the modes expected here.
mode_t mode_of(fs::path const& path)
{
    struct stat info { };
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

}

TEST(UpdateLogLine, OneLineOfFieldsInAFixedOrder)
{
    // Absent from, to and bytes print as a dash, yet bytes set to 0 prints 0. The presence of a
    // failure decides between result=ok and error=, not its text: the health case has an empty
    // failure and ends in a bare error=.
    struct Case {
        char const* label;
        Event event;
        std::string line;
    } const cases[] = {
        { "check offering a release", { .step = Step::Check, .from = "1.0.3", .to = "1.0.4", .duration = 48ms },
            "time=2025-06-01T12:34:56.789Z\tstep=check\tfrom=1.0.3\tto=1.0.4\tbytes=-\tduration_ms=48\tresult=ok\n" },
        { "check finding nothing newer", { .step = Step::Check, .from = "1.0.4" },
            "time=2025-06-01T12:34:56.789Z\tstep=check\tfrom=1.0.4\tto=-\tbytes=-\tduration_ms=0\tresult=ok\n" },
        { "download with its bytes", { .step = Step::Download, .from = "1.0.3", .to = "1.0.4+build.5", .bytes = 4821233, .duration = 731ms },
            "time=2025-06-01T12:34:56.789Z\tstep=download\tfrom=1.0.3\tto=1.0.4+build.5\tbytes=4821233\tduration_ms=731\tresult=ok\n" },
        { "failed verification",
            { .step = Step::Verify, .from = "1.0.3", .to = "1.0.4", .bytes = 0, .failure = "The signature verification failed" },
            "time=2025-06-01T12:34:56.789Z\tstep=verify\tfrom=1.0.3\tto=1.0.4\tbytes=0\tduration_ms=0\terror=The signature verification failed\n" },
        { "failure text over several lines", { .step = Step::Install, .failure = "first\nsecond\twith a tab" },
            "time=2025-06-01T12:34:56.789Z\tstep=install\tfrom=-\tto=-\tbytes=-\tduration_ms=0\terror=first\\nsecond\\twith a tab\n" },
        { "failure naming a URL with secrets",
            { .step = Step::Download, .from = "1.0.3", .to = "1.0.4", .failure = "error sending request for url (https://user:pw@cdn.example/p.tar.gz?token=s3cr3t)" },
            "time=2025-06-01T12:34:56.789Z\tstep=download\tfrom=1.0.3\tto=1.0.4\tbytes=-\tduration_ms=0\t"
            "error=error sending request for url (https://cdn.example/p.tar.gz)\n" },
        { "relaunch", { .step = Step::Relaunch, .from = "1.0.3", .to = "1.0.4", .duration = 1200ms },
            "time=2025-06-01T12:34:56.789Z\tstep=relaunch\tfrom=1.0.3\tto=1.0.4\tbytes=-\tduration_ms=1200\tresult=ok\n" },
        { "health report", { .step = Step::Health, .from = "1.0.3", .to = "1.0.4", .failure = "" },
            "time=2025-06-01T12:34:56.789Z\tstep=health\tfrom=1.0.3\tto=1.0.4\tbytes=-\tduration_ms=0\terror=\n" },
        { "rollback", { .step = Step::Rollback, .from = "1.0.4", .to = "1.0.3" },
            "time=2025-06-01T12:34:56.789Z\tstep=rollback\tfrom=1.0.4\tto=1.0.3\tbytes=-\tduration_ms=0\tresult=ok\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(format_line(c.event, noon), c.line);
    }
    // Long texts are cut, so a line stays bounded.
    auto const long_line = format_line({ .step = Step::Check, .from = std::string(10000, 'v'), .failure = std::string(100000, 'x') }, noon);
    // Both from and failure must be cut to stay within this bound; the 200 bytes leave room for
    // the time, the field names and the cut marks.
    EXPECT_LT(long_line.size(), 256 + max_failure_bytes + 200);
    EXPECT_TRUE(long_line.ends_with("x...\n"));
    EXPECT_EQ(std::ranges::count(long_line, '\n'), 1);
}

TEST(UpdateLogLine, EscapesWhatWouldBreakALine)
{
    // The limit counts escaped bytes and leaves out the three dots. With "ab\ncd" at 3, a and b
    // take 2 and the escaped newline would make 4, so the cut falls before it. The NUL case passes
    // its length, 14, because a view made from a plain literal stops at the first NUL. In the bad
    // UTF-8 case \xC3 starts a two-byte character that "(" cannot finish, so that byte is escaped
    // and the parenthesis kept.
    struct Case {
        std::string_view text;
        size_t limit;
        std::string escaped;
    } const cases[] = {
        { "plain text, ç and €", SIZE_MAX, "plain text, ç and €" },
        { "back\\slash", SIZE_MAX, "back\\\\slash" },
        { "a\tb\nc\rd", SIZE_MAX, "a\\tb\\nc\\rd" },
        { std::string_view("nul\0bell\a del\x7f", 14), SIZE_MAX, "nul\\x00bell\\x07 del\\x7F" },
        { "not UTF-8: \xff\xc3(", SIZE_MAX, "not UTF-8: \\xFF\\xC3(" },
        { "abcdef", 4, "abcd..." },
        { "ab\ncd", 3, "ab..." }, // an escape is never cut in two
        { "aç", 2, "a..." }, // nor a character
        { "", SIZE_MAX, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(escape_value(c.text, c.limit), c.escaped);
    }
}

TEST(UpdateLogLine, URLsLoseUserInformationQueryAndFragment)
{
    // User information runs to the last @ of the host part, so a:b@c@host:1 becomes host:1. A
    // query or fragment is dropped up to the space, closing parenthesis or backtick that ends the
    // URL, and the text from there on stays. A scheme has to start with a letter, so a bare :// or
    // 1+:// is left as it stands.
    struct Case {
        std::string_view text;
        std::string kept;
    } const cases[] = {
        { "error sending request for url (https://127.0.0.1:8443/desktop/latest-mac.json)",
            "error sending request for url (https://127.0.0.1:8443/desktop/latest-mac.json)" },
        { "error sending request for url (https://u:p@host/a?token=1)", "error sending request for url (https://host/a)" },
        { "https://user@host", "https://host" },
        { "https://a:b@c@host:1/x#frag more", "https://host:1/x more" },
        { "HTTPS://h/?q=1 and ftp://u:p@other/f?x", "HTTPS://h/ and ftp://other/f" },
        { "`https://h/a?b`", "`https://h/a`" },
        { "(https://h/p(1)/q)", "(https://h/p(1)/q)" },
        { "no scheme ://u:p@host?x", "no scheme ://u:p@host?x" },
        { "1+://u@h", "1+://u@h" },
        { "The signature verification failed", "The signature verification failed" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(without_url_secrets(c.text), c.kept);
    }
}

TEST(UpdateLogPath, FollowsTheXdgBaseDirectoryRules)
{
    // A relative path would depend on the working directory, so a relative XDG_STATE_HOME counts
    // as unset and a relative home as none. With an absolute XDG_STATE_HOME the home folder is not
    // needed.
    struct Case {
        char const* label;
        char const* xdg_state_home;
        std::optional<fs::path> home;
        std::optional<fs::path> path;
    } const cases[] = {
        { "XDG_STATE_HOME set", "/state", "/home/ana", "/state/corvalto/update.log" },
        { "XDG_STATE_HOME with a final slash", "/state/", "/home/ana", "/state/corvalto/update.log" },
        { "XDG_STATE_HOME unset", nullptr, "/home/ana", "/home/ana/.local/state/corvalto/update.log" },
        { "XDG_STATE_HOME empty", "", "/home/ana", "/home/ana/.local/state/corvalto/update.log" },
        { "XDG_STATE_HOME relative: ignored", "state", "/home/ana", "/home/ana/.local/state/corvalto/update.log" },
        { "no home but XDG_STATE_HOME", "/state", std::nullopt, "/state/corvalto/update.log" },
        { "no home", nullptr, std::nullopt, std::nullopt },
        { "relative home", "relative", "home/ana", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const path = log_path(c.xdg_state_home, c.home);
        EXPECT_EQ(path ? std::optional(*path) : std::nullopt, c.path);
        if (!c.path) {
            EXPECT_EQ(path.error().message,
                "The update log has no place: neither XDG_STATE_HOME nor the home folder is an absolute path.");
        }
    }
}

TEST(UpdateLogFile, MakesPrivateFoldersAndAppendsWholeLines)
{
    test::ScratchDir scratch;
    auto const path = scratch.path() / "state/corvalto/update.log";
    UpdateLog log(path);
    log.record({ .step = Step::Check, .from = "1.0.3", .to = "1.0.4" });
    log.record({ .step = Step::Download, .from = "1.0.3", .to = "1.0.4", .failure = "one\ntwo" });

    EXPECT_EQ(mode_of(scratch.path() / "state"), 0700u);
    EXPECT_EQ(mode_of(scratch.path() / "state/corvalto"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    auto const lines = lines_of(test::read_file(path));
    // Stops the test on a wrong count, since the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].find("\tstep=check\tfrom=1.0.3\tto=1.0.4\t") != std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("\terror=one\\ntwo")) << lines[1];
}

TEST(UpdateLogFile, RotatesKeepingOneOlderFile)
{
    test::ScratchDir scratch;
    auto const path = scratch.path() / "corvalto/update.log";
    std::string const line(99, 'a');
    UpdateLog log(path, 1000);
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(log.append(line + "\n"));

    // 10 lines fill 1000 bytes; the 11th starts a new file, twice.
    EXPECT_EQ(fs::file_size(path), 500u);
    EXPECT_EQ(fs::file_size(path.string() + ".1"), 1000u);
    EXPECT_EQ(mode_of(path), 0600u);
    // Directory order is unspecified, hence the sort. The exact list shows that no further older
    // file stays behind.
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(path.parent_path()))
        names.push_back(entry.path().filename());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string> { "update.log", "update.log.1" }));
}

// The program and the tool may write at once: every line stays whole.
TEST(UpdateLogFile, TwoProcessesAppendWholeLines)
{
    test::ScratchDir scratch;
    auto const path = scratch.path() / "corvalto/update.log";
    constexpr int lines_each = 300;
    std::vector<pid_t> writers;
    for (char mark : { 'a', 'b' }) {
        // Each child makes its own UpdateLog after the fork, as separate programs would, so the
        // two share a path but no object.
        pid_t pid = ::fork();
        if (pid == 0) {
            UpdateLog log(path, 64 * 1024);
            bool all = true;
            // append stands before && so that one failed write does not skip the later ones, yet
            // still makes the exit status 1.
            for (int i = 0; i < lines_each; ++i)
                all = log.append(std::string(119, mark) + "\n") && all;
            ::_exit(all ? 0 : 1);
        }
        // The child never gets here: _exit ends it without destructors or exit handlers, which
        // would otherwise run in the child as well as in the parent.
        writers.push_back(pid);
    }
    // Both children must have ended before the files are read, or late lines would not be counted.
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 72000 bytes: one rotation at 64 KiB, nothing dropped.
    auto lines = lines_of(test::read_file(path.string() + ".1") + test::read_file(path));
    // At 120 bytes a line, 546 lines make 65520 bytes and fit in 65536, so the other 54 of the 600
    // go to the new file. A second rotation would replace the older file and lose its lines.
    EXPECT_EQ(lines.size(), size_t(2 * lines_each));
    for (auto const& line : lines)
        ASSERT_TRUE(line == std::string(119, 'a') || line == std::string(119, 'b')) << line;
    EXPECT_LE(fs::file_size(path.string() + ".1"), 64u * 1024);
}

TEST(UpdateLogFile, RefusesPlacesOthersControl)
{
    test::ScratchDir scratch;
    auto const shared = scratch.path() / "shared";
    fs::create_directories(shared / "corvalto");
    // Set explicitly because the mode from create_directories depends on the umask. Write access
    // for the group is enough for a refusal.
    fs::permissions(shared / "corvalto", fs::perms(0770));
    auto const linked = scratch.path() / "linked";
    fs::create_directories(linked / "corvalto");
    // The link's target does not exist, so a write that followed the link would create it; the
    // last check of the test looks for that.
    fs::create_symlink(scratch.path() / "elsewhere", linked / "corvalto/update.log");
    auto const blocked = scratch.path() / "blocked";
    test::write_file(blocked, "a file where a folder should be");

    // The numbers are Linux errno values: 40 is ELOOP, which open also gives for a symbolic link
    // under O_NOFOLLOW, and 20 is ENOTDIR.
    struct Case {
        char const* label;
        fs::path path;
        std::string reason;
    } const cases[] = {
        { "a folder others may write", shared / "corvalto/update.log", "other users may write in its folder" },
        { "the log is a symbolic link", linked / "corvalto/update.log", "Too many levels of symbolic links (os error 40)" },
        { "a file in the way", blocked / "corvalto/update.log", "Not a directory (os error 20)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const appended = UpdateLog(c.path).append("line\n");
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().message, "The update log at " + c.path.string() + " cannot be written: " + c.reason + ".");
    }
    EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere"));
}

// Logging never stops an update: the failure is said once, on stderr.
TEST(UpdateLogFile, AFailureIsReportedOnce)
{
    test::ScratchDir scratch;
    test::write_file(scratch.path() / "blocked", "");
    UpdateLog log(scratch.path() / "blocked/corvalto/update.log");
    ::testing::internal::CaptureStderr();
    log.record({ .step = Step::Check });
    log.record({ .step = Step::Download });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "The update log at " + (scratch.path() / "blocked/corvalto/update.log").string()
            + " cannot be written: Not a directory (os error 20).\n");

    // The log also accepts the error of a failed path lookup, and record then prints that message,
    // again once for two events.
    UpdateLog nowhere(log_path(nullptr, std::nullopt));
    ::testing::internal::CaptureStderr();
    nowhere.record({ .step = Step::Check });
    nowhere.record({ .step = Step::Check });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "The update log has no place: neither XDG_STATE_HOME nor the home folder is an absolute path.\n");
}
