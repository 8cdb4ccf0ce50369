/*
 * Builds gzipped tar packages, unpacks each into a staging directory below a scratch folder, and
 * compares what landed on disk, or the error text, with what is expected. The mapping from archive
 * names to staging paths is first checked alone through `staging_components`, then through whole
 * packages given to `unpack_package`. Two outcomes are kept apart: an entry that would leave
 * staging is skipped while the rest still installs, whereas an unreadable package, an exceeded
 * bound or an unwritable entry fails the whole call with a message. The tests create the staging
 * directory before they unpack.
 */
#include "fixtures.h"

#include "updater/install/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace corvalto::testing;
using corvalto::updater::install::staging_components;
using corvalto::updater::install::unpack_package;
using nlohmann::json;

namespace {

// Does not follow symbolic links, so for a link the mode and time are those of the link itself and
// not of its target.
struct stat lstat_of(fs::path const& path)
{
    // Zeroed because the result of `lstat` is not checked: a missing path then shows mode 0, which
    // matches no expected mode.
    struct stat st { };
    ::lstat(path.c_str(), &st);
    return st;
}

// Folders nested `depth` deep below the top folder, a file in the deepest.
json nested(size_t depth)
{
    // With `depth` 2 the archive holds `top/`, `top/d/`, `top/d/d/` and `top/d/d/deepest`. The top
    // folder is dropped on unpacking, so `depth` is the number of folder levels that staging
    // receives.
    auto entries = json::array({ { { "name", "top/" }, { "type", "dir" } } });
    std::string path = "top";
    for (size_t i = 0; i < depth; ++i) {
        path += "/d";
        // Mode 0555 comes before the children in the archive, so an unpacker applying it at once
        // would lock an ordinary user out of the folder it still has to fill.
        entries.push_back({ { "name", path + "/" }, { "type", "dir" }, { "mode", 0555 } });
    }
    entries.push_back({ { "name", path + "/deepest" }, { "data", "x" } });
    return entries;
}

// One entry of `type` under the top folder, `count` times over.
json repeated(size_t count, char const* type)
{
    // All copies carry the same name, so a bound reached this way counts entries read and not
    // distinct paths on disk.
    return json::array({ { { "name", "top/entry" }, { "type", type }, { "repeat", count } } });
}

}

TEST(StagingComponents, DropsTheTopFolderAndRefusesWhatLeavesStaging)
{
    using Components = std::vector<std::string>;
    // `std::nullopt` means the entry is refused; an empty list means it is the top folder itself,
    // which is accepted but adds no path. The first component is dropped whatever its name, and a
    // leading `.` counts as that component, so `./Contents` keeps `Contents`. Later empty and `.`
    // components vanish, turning `top/a//b/./c` into a, b, c, but an empty one right after the top
    // folder is refused, as in `top//etc/passwd`.
    struct Case {
        char const* entry;
        std::optional<Components> expected;
    } const cases[] = {
        { "Corvalto.app/Contents/Info.plist", Components { "Contents", "Info.plist" } },
        { "Other-1.0.4.app/Contents/", Components { "Contents" } },
        { "Corvalto.app/", Components {} },
        { "Corvalto.app", Components {} },
        { "./Contents/MacOS/corvalto", Components { "Contents", "MacOS", "corvalto" } },
        { "top/a//b/./c", Components { "a", "b", "c" } },
        { "top/../escape", std::nullopt },
        { "top/a/../../escape", std::nullopt },
        { "top/..", std::nullopt },
        { "/etc/passwd", std::nullopt },
        { "top//etc/passwd", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(staging_components(c.entry), c.expected);
    }
}

TEST(Unpack, WritesTheBundleOfARealTarPackage)
{
    ScratchDir scratch;
    make_bundle(scratch.path() / "Corvalto.app", "1.0.4");
    auto const package = pack_folder(scratch.path() / "Corvalto.app");
    auto const staging = scratch.path() / "staging";
    fs::create_directory(staging);

    ASSERT_TRUE(unpack_package(package, staging).has_value());
    // Equal trees show that the top folder's name is gone and its contents sit directly in
    // staging. The trees hold relative paths, so contents, mode and link target are checked
    // separately below.
    EXPECT_EQ(tree(staging), tree(scratch.path() / "Corvalto.app"));
    EXPECT_EQ(read_file(staging / "Contents/MacOS/corvalto"), "#!/bin/sh\necho 1.0.4\n");
    EXPECT_EQ(fs::status(staging / "Contents/MacOS/corvalto").permissions(), fs::perms(0755));
    // Has to stop the test on failure, since `read_symlink` throws for anything that is not a
    // link.
    ASSERT_TRUE(fs::is_symlink(staging / "Contents/Resources/current"));
    EXPECT_EQ(fs::read_symlink(staging / "Contents/Resources/current"), "version.txt");
}

TEST(Unpack, KeepsRwxBitsAndModificationTimesOnly)
{
    // Fixes the mask so the expected modes do not depend on who runs the tests. The `::` is needed
    // because the new variable already hides the function's name here.
    mode_t const umask = ::umask(022);
    ScratchDir scratch;
    // The read-only folder precedes its file on purpose: its mode and time can only hold at the
    // end if they are applied after `inside` is written.
    auto const package = make_archive(json::array({
        { { "name", "top/" }, { "type", "dir" }, { "mode", 0755 } },
        { { "name", "top/ro" }, { "type", "dir" }, { "mode", 0555 }, { "mtime", 1111111111 } },
        { { "name", "top/ro/inside" }, { "data", "x" }, { "mode", 0640 }, { "mtime", 1222222222 } },
        { { "name", "top/setuid" }, { "data", "#!/bin/sh\n" }, { "mode", 04755 } },
        { { "name", "top/setgid-sticky" }, { "data", "y" }, { "mode", 03775 } },
        { { "name", "top/sticky-dir" }, { "type", "dir" }, { "mode", 01777 } },
        { { "name", "top/link" }, { "type", "symlink" }, { "target", "ro/inside" }, { "mtime", 1333333333 } },
    }));
    auto const staging = scratch.path() / "staging";
    fs::create_directory(staging);
    ASSERT_TRUE(unpack_package(package, staging).has_value());

    // Expected modes are the archive's with the bits above 0777 removed and the mask 022 taken
    // off: 03775 becomes 0775, then 0755, and 01777 becomes 0777, then 0755. The mode 0640 has no
    // masked bits and stays.
    struct Case {
        char const* path;
        mode_t mode;
    } const modes[] = {
        { "ro", S_IFDIR | 0555 },
        { "ro/inside", S_IFREG | 0640 },
        { "setuid", S_IFREG | 0755 },
        { "setgid-sticky", S_IFREG | 0755 },
        { "sticky-dir", S_IFDIR | 0755 },
    };
    for (auto const& c : modes) {
        SCOPED_TRACE(c.path);
        // Compares the whole mode word, so a wrong file type or a leftover setuid, setgid or
        // sticky bit fails as well.
        EXPECT_EQ(lstat_of(staging / c.path).st_mode, c.mode);
    }
    // The directory's time survives the file written into it afterwards.
    EXPECT_EQ(lstat_of(staging / "ro").st_mtime, 1111111111);
    EXPECT_EQ(lstat_of(staging / "ro/inside").st_mtime, 1222222222);
    // The target `ro/inside` carries 1222222222, so this value proves the time was set on the link
    // and not through it.
    EXPECT_EQ(lstat_of(staging / "link").st_mtime, 1333333333);
    // Owners in the archive (nobody) are not applied.
    EXPECT_EQ(lstat_of(staging / "setuid").st_uid, ::getuid());
    ::umask(umask);
}

TEST(Unpack, ReadsLongNamesInEveryTarDialect)
{
    // The name is 275 bytes long and its last component alone has 150, more than the 100-byte name
    // field of a plain tar header. Both dialects therefore have to use their long-name extension.
    std::string const deep = "top/" + std::string(120, 'd') + "/" + std::string(150, 'f');
    for (auto format : { "pax", "gnu" }) {
        SCOPED_TRACE(format);
        ScratchDir scratch;
        // The single entry has no folder entries before it, so the missing parent folders must be
        // created on the way.
        auto const package = make_archive(json::array({ { { "name", deep }, { "data", "long" } } }), format);
        auto const staging = scratch.path() / "staging";
        fs::create_directory(staging);
        ASSERT_TRUE(unpack_package(package, staging).has_value());
        // `substr(4)` cuts off `top/`, the part that unpacking drops.
        EXPECT_EQ(read_file(staging / deep.substr(4)), "long");
    }
}

TEST(Unpack, KeepsUtf8NamesWhateverTheLocale)
{
    // The tests run in the "C" locale, whose charset cannot hold these names.
    ScratchDir scratch;
    // The pax dialect records such names as UTF-8, so the path on disk must match this literal
    // byte for byte.
    auto const package = make_archive(json::array({ { { "name", "top/Resources/pt-BR/ação.txt" }, { "data", "sim" } } }), "pax");
    auto const staging = scratch.path() / "staging";
    fs::create_directory(staging);
    ASSERT_TRUE(unpack_package(package, staging).has_value());
    EXPECT_EQ(read_file(staging / "Resources/pt-BR/ação.txt"), "sim");
}

TEST(Unpack, TakesFoldersNestedToTheLimit)
{
    ScratchDir scratch;
    auto const staging = scratch.path() / "staging";
    fs::create_directory(staging);
    // Exactly at the limit; the refusal test below uses 257, so together they pin the boundary.
    // The file inside the deepest folder does not count as a further level.
    auto const result = unpack_package(make_archive(nested(256)), staging);
    // The streamed text is evaluated only when the assertion fails, which is the only time the
    // result holds an error.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    fs::path deepest = staging;
    for (int i = 0; i < 256; ++i)
        deepest /= "d";
    EXPECT_EQ(read_file(deepest / "deepest"), "x");
    // Read-only folders get their mode once their contents are in.
    EXPECT_EQ(fs::status(deepest).permissions(), fs::perms(0555));
    EXPECT_EQ(fs::status(staging / "d").permissions(), fs::perms(0555));
    // Deleting entries from a folder needs write permission on it, which mode 0555 denies to an
    // ordinary user, so the tree is made writable before the scratch directory goes away.
    run_shell("chmod -R u+w " + quote(staging));
}

// Hostile entries next to a harmless one: the harmless one lands, nothing
// lands outside the staging directory, nothing outside changes.
TEST(Unpack, WritesNothingOutsideTheStagingDirectory)
{
    ScratchDir scratch;
    auto const staging = scratch.path() / "staging";
    auto const outside = scratch.path() / "outside";
    auto const victim = outside / "victim.txt";
    auto const abs = scratch.path().native();

    // Each case tries another way out. `abs` starts with a slash, so `top/` plus `abs` gives a
    // double slash after the top folder. The link cases plant a link first and then write through
    // it: `top/up` points to `../outside`, which from staging is the real folder holding the
    // victim. The hard link cases would tie a staged name to the victim's own data.
    struct Case {
        char const* label;
        json entries;
    } const cases[] = {
        { "parent step", { { { "name", "top/../escape.txt" }, { "data", "bad" } } } },
        { "parent step deeper", { { { "name", "top/a/../../escape.txt" }, { "data", "bad" } } } },
        { "absolute", { { { "name", abs + "/escape.txt" }, { "data", "bad" } } } },
        { "absolute after the top folder", { { { "name", "top/" + abs + "/escape.txt" }, { "data", "bad" } } } },
        { "through a link to a folder",
            { { { "name", "top/out" }, { "type", "symlink" }, { "target", outside.native() } },
                { { "name", "top/out/escape.txt" }, { "data", "bad" } },
                { { "name", "top/out/sub/" }, { "type", "dir" } } } },
        { "through a relative link",
            { { { "name", "top/up" }, { "type", "symlink" }, { "target", "../outside" } },
                { { "name", "top/up/victim.txt" }, { "data", "bad" } } } },
        { "over a link to a file",
            { { { "name", "top/write" }, { "type", "symlink" }, { "target", victim.native() } },
                { { "name", "top/write" }, { "data", "replaced" } } } },
        { "hard link to a file outside",
            { { { "name", "top/hard" }, { "type", "hardlink" }, { "target", "top/../outside/victim.txt" } },
                { { "name", "top/hard2" }, { "type", "hardlink" }, { "target", victim.native() } } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Both folders are rebuilt for each case, so links, files or a raised link count from one
        // case cannot affect the next.
        fs::remove_all(staging);
        fs::remove_all(outside);
        fs::create_directory(staging);
        write_file(victim, "original");
        auto entries = c.entries;
        // Added last, so its arrival shows that unpacking went on past the hostile entries.
        entries.push_back({ { "name", "top/ok.txt" }, { "data", "fine" } });
        auto const package = make_archive(entries);
        ASSERT_FALSE(package.empty());

        ASSERT_TRUE(unpack_package(package, staging).has_value());
        EXPECT_EQ(read_file(staging / "ok.txt"), "fine");
        // Whatever sits inside staging is accepted as it is, because a case may leave a link
        // there. Outside it, only the victim and the two folders may exist, so a stray
        // `escape.txt` makes the lists differ.
        std::vector<std::string> expected { "outside", "outside/victim.txt", "staging" };
        for (auto const& path : tree(staging))
            expected.push_back("staging/" + path);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree(scratch.path()), expected);
        EXPECT_EQ(read_file(victim), "original");
        // A hard link to the victim would change neither its content nor the tree outside staging,
        // but it would raise this count to 2.
        EXPECT_EQ(lstat_of(victim).st_nlink, 1u);
        // `symlink_status` looks at the name itself, so a link left in place is also caught. Only
        // the case that writes over a link has this entry.
        if (fs::exists(fs::symlink_status(staging / "write"))) {
            // The file written over the link replaced the link itself.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staging / "write")));
            EXPECT_EQ(read_file(staging / "write"), "replaced");
        }
    }
}

TEST(Unpack, HardLinksInsideTheBundleShareTheFile)
{
    ScratchDir scratch;
    auto const staging = scratch.path() / "staging";
    fs::create_directory(staging);
    // The hard link's target is an archive name, so it must lose `top/` just as entry names do
    // before it can be found in staging.
    auto const package = make_archive(json::array({
        { { "name", "top/a.txt" }, { "data", "same" } },
        { { "name", "top/b.txt" }, { "type", "hardlink" }, { "target", "top/a.txt" } },
    }));
    ASSERT_TRUE(unpack_package(package, staging).has_value());
    EXPECT_EQ(read_file(staging / "b.txt"), "same");
    // A copy would pass the content check above; only a true link has the same inode number.
    EXPECT_EQ(lstat_of(staging / "a.txt").st_ino, lstat_of(staging / "b.txt").st_ino);
}

// Unreadable packages with the reader's text; damaged, empty and too deep
// ones too, which would install an incomplete bundle or cost without bound.
TEST(Unpack, RefusesBadPackagesWithOneMessageEach)
{
    ScratchDir scratch;
    make_bundle(scratch.path() / "Corvalto.app", "1.0.4");
    auto const good = pack_folder(scratch.path() / "Corvalto.app");
    // Ensures that the fixed offsets changed below lie inside the package.
    ASSERT_GT(good.size(), 200u);
    // One byte of the second header changed, as a bad disk or download would.
    auto const damaged_path = scratch.path() / "damaged.tar.gz";
    // In the ustar dialect no extension headers come first, and each entry takes a 512-byte header
    // plus one 512-byte data block, so the second header starts at 1024. Offset 5 is the zero byte
    // after the name `top/b`; flipping its lowest bit changes the sum that the header's checksum
    // covers.
    auto const intact = make_archive(json::array({
                                         { { "name", "top/a" }, { "data", "1" } },
                                         { { "name", "top/b" }, { "data", "2" } },
                                         { { "name", "top/c" }, { "data", "3" } },
                                         { { "name", "top/d" }, { "data", "4" } },
                                     }),
        "ustar");
    write_file(damaged_path, std::string(intact.begin(), intact.end()));
    // Compressing again gives the changed bytes a matching gzip checksum, so the error can only
    // come from the tar layer.
    ASSERT_EQ(run_shell("python3 -c 'import gzip, sys; b = bytearray(gzip.decompress(open(sys.argv[1], \"rb\").read())); "
                        "b[1024 + 5] ^= 1; open(sys.argv[1], \"wb\").write(gzip.compress(bytes(b)))' "
                  + quote(damaged_path)),
        0);

    auto truncated = good;
    truncated.resize(good.size() / 2);
    auto corrupt = good;
    // Starts past the ten-byte fixed gzip header, so the header still reads well and decoding
    // fails in the compressed data.
    for (size_t i = 20; i < 60; ++i)
        corrupt[i] ^= 0x5a;
    auto bad_checksum = good;
    // The trailer is four bytes of CRC-32 and then four of length, so the sixth byte from the end
    // is the third CRC byte. The data itself still decompresses.
    bad_checksum[good.size() - 6] ^= 0xff; // inside the trailer's CRC-32
    auto bad_method = good;
    // Byte 3 holds the flags; the two magic bytes and the method byte before it stay valid.
    bad_method[3] = 0xe0; // reserved header flags
    std::string const text = "not a package at all";

    // Each bound is exceeded by exactly one while the others are respected: 10,001 folder entries
    // stay far below 100,000 entries, and 257 nested folders stay far below 10,000. A package
    // whose entries are all skipped is refused like one with only a top folder, so an empty
    // install never counts as success.
    struct Case {
        char const* label;
        std::vector<uint8_t> bytes;
        std::optional<std::string> message;
    } const cases[] = {
        { "empty", {}, "invalid gzip header" },
        { "plain text", { text.begin(), text.end() }, "invalid gzip header" },
        { "reserved header flags", bad_method, "invalid gzip header" },
        { "truncated", truncated, "truncated gzip input" },
        { "corrupt deflate stream", corrupt, "corrupt deflate stream" },
        { "checksum mismatch", bad_checksum, "corrupt gzip stream does not have a matching checksum" },
        { "a damaged tar header", read_bytes(damaged_path), "Damaged tar archive" },
        { "only the top folder", make_archive(json::array({ { { "name", "top/" }, { "type", "dir" } } })), "the package holds nothing to install" },
        { "only entries that are skipped",
            make_archive(json::array({
                { { "name", "top/../outside" }, { "data", "x" } },
                { { "name", "/etc/absolute" }, { "data", "x" } },
            })),
            "the package holds nothing to install" },
        { "folders 257 deep", make_archive(nested(257)), "the package nests folders more than 256 levels deep" },
        { "more entries than the bound", make_archive(repeated(100'001, "fifo")), "the package holds more than 100000 entries" },
        { "more folders than the bound", make_archive(repeated(10'001, "dir")), "the package holds more than 10000 folders" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const staging = scratch.path() / "staging";
        // Starts each case with an empty staging directory, whatever the previous one wrote before
        // it was refused.
        fs::remove_all(staging);
        fs::create_directory(staging);
        auto const result = unpack_package(c.bytes, staging);
        ASSERT_FALSE(result.has_value());
        if (c.message)
            EXPECT_EQ(result.error().message, *c.message);
        else
            EXPECT_FALSE(result.error().message.empty());
    }
}

TEST(Unpack, NamesTheEntryAndTheDestinationOfAnEntryThatCannotBeWritten)
{
    ScratchDir scratch;
    auto const staging = scratch.path() / "staging";
    fs::create_directory(staging);
    // The first entry makes `file` a regular file, so the second cannot have it as a parent
    // folder. The path stays inside staging, so this is a failure of the whole call and not an
    // entry to skip.
    auto const package = make_archive(json::array({
        { { "name", "top/file" }, { "data", "x" } },
        { { "name", "top/file/below" }, { "data", "y" } },
    }));
    auto const result = unpack_package(package, staging);
    ASSERT_FALSE(result.has_value());
    // The message gives the archive name with its top folder and the destination without it,
    // followed by the system's error 20, ENOTDIR.
    EXPECT_EQ(result.error().message,
        "failed to unpack `top/file/below` into `" + (staging / "file/below").native() + "`: Not a directory (os error 20)");
}
