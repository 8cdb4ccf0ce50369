/*
 * Builds, packs and inspects throwaway application folders for the installation tests. Bundles are
 * assembled file by file from paths alone, since writing a file creates its parent folders.
 * Packing hands the work to tar or to a Python script and returns the archive's bytes, an empty
 * vector meaning that the command failed. Commands are composed as strings, so paths go through
 * quote() first. Listings and snapshots turn a folder into plain values that a test can compare
 * before and after an installation.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>

namespace corvalto::testing {

ScratchDir::ScratchDir(fs::path const& base)
{
    // mkdtemp overwrites the X's in place, so the pattern has to be a mutable string; afterwards
    // it holds the real name.
    auto pattern = (base / "corvalto-install-test-XXXXXX").native();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    m_path = fs::canonical(pattern);
}

ScratchDir::~ScratchDir()
{
    // The error_code overload keeps the destructor from throwing when something in the tree cannot
    // be removed.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

void write_file(fs::path const& path, std::string const& content, fs::perms mode)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // Set after writing, so the mode is exact whatever umask the tests run with.
    fs::permissions(path, mode);
}

std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

std::vector<uint8_t> read_bytes(fs::path const& path)
{
    auto text = read_file(path);
    return { text.begin(), text.end() };
}

int run_shell(std::string const& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::pair<int, std::string> run_shell_output(std::string const& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return { -1, output };
    char buffer[4096];
    size_t got;
    // Reads to the end before pclose, so a command with much output can finish writing.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    int status = ::pclose(pipe);
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, output };
}

std::string quote(std::string const& text)
{
    std::string quoted = "'";
    // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The values go into the XML unescaped, so they must not contain `<` or `&`.
std::string info_plist(std::string const& bundle_id, std::string const& executable, std::string const& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleIdentifier</key><string>"
        + bundle_id + "</string>\n"
                      "<key>CFBundleExecutable</key><string>"
        + executable + "</string>\n"
                       "<key>CFBundleShortVersionString</key><string>"
        + version + "</string>\n"
                    "</dict></plist>\n";
}

void make_bundle(fs::path const& path, std::string const& version)
{
    write_file(path / "Contents/Info.plist", info_plist(test_bundle_id, "corvalto", version));
    write_file(path / "Contents/MacOS/corvalto", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
    write_file(path / "Contents/Resources/version.txt", version);
    // Tells a replaced tree from a merged one: after an update to 1.0.4, only-1.0.3.txt must be
    // gone.
    write_file(path / ("Contents/Resources/only-" + version + ".txt"), version);
    // Throws if the link exists already, so a bundle must be removed before it is made again at
    // the same path.
    fs::create_symlink("version.txt", path / "Contents/Resources/current");
}

std::vector<uint8_t> pack_folder(fs::path const& folder)
{
    auto const out = folder.parent_path() / (folder.filename().native() + ".tar.gz");
    if (run_shell("tar -czf " + quote(out) + " -C " + quote(folder.parent_path()) + " " + quote(folder.filename())) != 0)
        return {};
    auto bytes = read_bytes(out);
    fs::remove(out);
    return bytes;
}

std::vector<uint8_t> make_archive(nlohmann::json const& entries, std::string const& format)
{
    ScratchDir scratch;
    write_file(scratch.path() / "entries.json", entries.dump());
    auto const out = scratch.path() / "package.tar.gz";
    auto const script = fs::path(CORVALTO_TEST_SOURCE_DIR) / "make_archive.py";
    if (run_shell("python3 " + quote(script) + " " + quote(out) + " " + quote(scratch.path() / "entries.json") + " " + format) != 0)
        return {};
    return read_bytes(out);
}

std::vector<std::string> tree(fs::path const& root)
{
    std::vector<std::string> paths;
    std::error_code error;
    // An error ends the walk quietly; a missing root gives an empty list.
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator(); it.increment(error))
        paths.push_back(it->path().lexically_relative(root).native());
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::map<std::string, std::string> snapshot(fs::path const& root)
{
    std::map<std::string, std::string> entries;
    for (auto const& path : tree(root)) {
        struct stat st;
        if (::lstat((root / path).c_str(), &st) != 0)
            continue;
        auto& entry = entries[path];
        // st_mode holds the file type as well as the permissions: a regular file of mode 0644 is
        // recorded as 33188. Times are not recorded.
        entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " ";
        if (S_ISREG(st.st_mode))
            entry += read_file(root / path);
        else if (S_ISLNK(st.st_mode))
            entry += fs::read_symlink(root / path).native();
    }
    return entries;
}

fs::path tool_path()
{
    return fs::path(CORVALTO_BINARY_DIR) / "tools/corvalto-update";
}

fs::path swap_helper_path()
{
    return fs::path(CORVALTO_BINARY_DIR) / "tools/corvalto-swap";
}

ToolCopy::ToolCopy()
{
    // mkdtemp makes the folder 0700, which another user could not enter.
    fs::permissions(m_dir.path(), fs::perms(0755));
    for (auto const& entry : fs::directory_iterator(tool_path().parent_path())) {
        auto const name = entry.path().filename().native();
        if (name == "corvalto-update" || (name.starts_with("corvalto-update-") && name.ends_with(".so")))
            fs::copy_file(entry.path(), m_dir.path() / name);
    }
}

}
