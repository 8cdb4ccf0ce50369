/*
 * Pins the exact text of the commands that replace an installed tree with administrator rights,
 * then runs the swap helper against real files. Quoting functions prepare the single words,
 * replacement_script joins them into one shell script, and the other builders give it a swap
 * command and an mv dialect or wrap it for pkexec or AppleScript. Whole strings are compared
 * because a lost quote or exit would change which tree the script deletes.
 */
#include "fixtures.h"

#include "updater/platform/elevated_script.h"

#include <gtest/gtest.h>

using namespace corvalto::updater::platform;
using namespace corvalto::testing;

TEST(ElevatedScript, QuotesForTheShell)
{
    struct Case {
        std::string_view text;
        // The shell expands nothing inside single quotes, so only the quote itself needs work:
        // close, add an escaped quote, reopen, which turns it's into 'it'\''s'. Empty text still
        // gives '' and so remains an argument.
        std::string_view quoted;
    } const cases[] = {
        { "", "''" },
        { "/Applications/Corvalto.app", "'/Applications/Corvalto.app'" },
        { "it's", "'it'\\''s'" },
        { "''", "''\\'''\\'''" },
        { "$(rm -rf /) `x` \"y\" \\", "'$(rm -rf /) `x` \"y\" \\'" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shell_quote(c.text), c.quoted);
    }
}

TEST(ElevatedScript, SwapProgramIsFourLines)
{
    // The two words it returns are the ones the case statement in replacement_script branches on,
    // so they must change together.
    EXPECT_EQ(swap_program_js,
        "function run(argv) {\n"
        "  ObjC.import(\"stdio\");\n"
        "  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";\n"
        "}");
}

TEST(ElevatedScript, BuildsTheScriptPieceByPiece)
{
    // The apostrophe in the staging and target paths makes a missing quote show up wherever either
    // path is used.
    ElevatedMove const move { "/Applications/.corvalto-staging-x/Corvalto's.app", "/Applications/Corvalto's.app",
        "/Applications/.corvalto-backup-y/current_app", 0, 80 };
    // Spelled out by hand instead of through shell_quote, so a quoting mistake cannot appear on
    // both sides and cancel out.
    std::string const j = "'function run(argv) {\n  ObjC.import(\"stdio\");\n"
                          "  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";\n}'";
    std::string const osascript = "/usr/bin/osascript -l JavaScript -e " + j;
    std::string const s = "'/Applications/.corvalto-staging-x/Corvalto'\\''s.app'";
    std::string const a = "'/Applications/Corvalto'\\''s.app'";
    std::string const b = "'/Applications/.corvalto-backup-y/current_app'";
    struct Case {
        MoveDialect dialect;
        // With -T, GNU's mv treats the target as the final name and does not move the tree inside
        // an existing folder. BSD's mv has no such option.
        std::string mv;
    } const cases[] = {
        { MoveDialect::Bsd, "mv -f -- " },
        { MoveDialect::Gnu, "mv -fT -- " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mv);
        // After a swap the old tree lies at the staging path, so removing that path deletes the
        // old version. Otherwise the old tree moves to the backup and the new one into place, and
        // if the second move fails the backup is moved back. Unknown output from the swap command
        // removes the staged tree and ends with 1. The closing exit 0 keeps a failed final
        // clean-up from counting as a failed replacement.
        EXPECT_EQ(replacement_script(osascript, move, c.dialect),
            "chown -hR 0:80 -- " + s + " || { rm -rf -- " + s + "; exit 1; }; "
                                                                "case \"$("
                + osascript + " " + s + " " + a + " 2>/dev/null)\" in swapped) rm -rf -- " + s
                + ";; failed) " + c.mv + a + " " + b + " && { " + c.mv + s + " " + a + " || { " + c.mv + b + " " + a
                + "; rm -rf -- " + s + "; exit 1; }; } || { rm -rf -- " + s + "; exit 1; }; rm -rf -- " + b
                + ";; *) rm -rf -- " + s + "; exit 1;; esac; exit 0");
    }
    // macOS's mv is BSD's.
    EXPECT_EQ(elevated_script(swap_program_js, move), replacement_script(osascript, move, MoveDialect::Bsd));
}

TEST(ElevatedScript, HelperScriptOnlyChangesTheSwapCommand)
{
    ElevatedMove const move { "/opt/.corvalto-staging-x/corvalto", "/opt/corvalto", "/opt/.corvalto-backup-y/current_app", 0, 0 };
    EXPECT_EQ(helper_script("/opt/corvalto/corvalto-swap", move),
        replacement_script("'/opt/corvalto/corvalto-swap'", move, MoveDialect::Gnu));
    EXPECT_EQ(pkexec_command("/h", move), (std::vector<std::string> { "/usr/bin/pkexec", "/bin/sh", "-c", helper_script("/h", move) }));
}

TEST(ElevatedScript, AppleScriptLiteral)
{
    EXPECT_EQ(applescript_source("case \"$(x)\" in a\\b) ;; esac"),
        "do shell script \"case \\\"$(x)\\\" in a\\\\b) ;; esac\" with administrator privileges");
    EXPECT_EQ(applescript_literal(""), "\"\"");
    // Two characters, a backslash and a double quote, become six: each gets a backslash in front,
    // and quotes go round the whole.
    EXPECT_EQ(applescript_literal("\\\""), "\"\\\\\\\"\"");
}

TEST(ElevatedScript, PathsWithInvalidBytesBecomeReplacementCharacters)
{
    EXPECT_EQ(path_text("/tmp/caf\xc3\xa9"), "/tmp/caf\xc3\xa9");
    // 0xFF cannot start a sequence and 0xC3 lacks its second byte, so each becomes one U+FFFD and
    // the x survives.
    EXPECT_EQ(path_text("/tmp/\xff\xc3x"), "/tmp/\xEF\xBF\xBD\xEF\xBF\xBDx");
    // These bytes would encode a surrogate, which UTF-8 forbids, so the three are replaced one by
    // one.
    EXPECT_EQ(path_text("/tmp/\xed\xa0\x80"), "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(SwapHelper, ExchangesOrReportsFailure)
{
    ScratchDir scratch;
    write_file(scratch.path() / "a", "A");
    write_file(scratch.path() / "b", "B");
    auto const helper = quote(swap_helper_path());
    auto const [status, output] = run_shell_output(helper + " " + quote(scratch.path() / "a") + " " + quote(scratch.path() / "b"));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "swapped");
    EXPECT_EQ(read_file(scratch.path() / "a"), "B");
    auto const missing = run_shell_output(helper + " " + quote(scratch.path() / "a") + " " + quote(scratch.path() / "none") + " 2>/dev/null");
    // A failed exchange still exits with 0. The word on standard output carries the result, which
    // is what the script reads.
    EXPECT_EQ(missing, std::make_pair(0, std::string("failed")));
}

// Keeping the replaced tree: it goes to the backup path and to the installing
// user instead of being removed, and the script succeeds once the new tree is
// in place.
TEST(ElevatedScript, KeepingThePreviousTreeMovesItToTheBackupForTheUser)
{
    ElevatedMove const move { "/tmp/s", "/opt/corvalto", "/tmp/b/current_app", 0, 0, std::pair { 1000u, 100u } };
    std::string const s = "'/tmp/s'", a = "'/opt/corvalto'", b = "'/tmp/b/current_app'";
    std::string const chown = "chown -hR 1000:100 -- " + b;
    // After a swap the old tree is at the staging path and moves from there to the backup; the &&
    // skips the chown if that move fails. After plain moves it is already at the backup, so the
    // chown stands where the removal would otherwise be.
    EXPECT_EQ(helper_script("/h", move),
        "chown -hR 0:0 -- " + s + " || { rm -rf -- " + s + "; exit 1; }; "
                                                           "case \"$('/h' "
            + s + " " + a + " 2>/dev/null)\" in swapped) mv -fT -- " + s + " " + b + " && " + chown
            + ";; failed) mv -fT -- " + a + " " + b + " && { mv -fT -- " + s + " " + a + " || { mv -fT -- " + b + " " + a
            + "; rm -rf -- " + s + "; exit 1; }; } || { rm -rf -- " + s + "; exit 1; }; " + chown
            + ";; *) rm -rf -- " + s + "; exit 1;; esac; exit 0");
}
