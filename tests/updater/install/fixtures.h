#pragma once

#include "updater/platform/platform.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvalto::testing {

namespace fs = std::filesystem;

// A fresh directory under `base` (the system temporary directory unless
// given), removed at the end.
class ScratchDir {
public:
    explicit ScratchDir(fs::path const& base = fs::temp_directory_path());
    ~ScratchDir();
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

void write_file(fs::path const& path, std::string const& content, fs::perms mode = fs::perms(0644));
std::string read_file(fs::path const& path);
std::vector<uint8_t> read_bytes(fs::path const& path);

// Runs a shell command line; its exit status (-1 when it did not exit).
int run_shell(std::string const& command);
// Its standard output and error together, and the status.
std::pair<int, std::string> run_shell_output(std::string const& command);
std::string quote(std::string const& text);

// The bundle id the test bundles carry.
inline constexpr char const* test_bundle_id = "br.com.corvalto.desktop";

// An identity file (XML property list) naming the bundle id, the executable
// and the version.
std::string info_plist(std::string const& bundle_id, std::string const& executable, std::string const& version);

// A small application bundle at `path`: Contents/Info.plist naming
// test_bundle_id and the executable "corvalto", Contents/MacOS/corvalto, a
// resource with `version`, and a file only this version has.
void make_bundle(fs::path const& path, std::string const& version);

// `tar -czf` of the folder `folder` (which becomes the archive's top level).
std::vector<uint8_t> pack_folder(fs::path const& folder);

// An archive written entry by entry (tests/updater/install/make_archive.py).
std::vector<uint8_t> make_archive(nlohmann::json const& entries, std::string const& format = "pax");

// Everything under `root` (relative paths, sorted), symbolic links not followed.
std::vector<std::string> tree(fs::path const& root);

// Everything under `root` by relative path: each entry's kind, mode and
// owner, and a file's contents or a link's target.
std::map<std::string, std::string> snapshot(fs::path const& root);

fs::path tool_path();
fs::path swap_helper_path();

// corvalto-update and the verb modules it loads, copied into a fresh folder
// of mode 0755 under /tmp: another user may run them there, whatever folder
// the build tree is in. Removed at the end.
class ToolCopy {
public:
    ToolCopy();
    fs::path tool() const { return m_dir.path() / "corvalto-update"; }

private:
    ScratchDir m_dir { "/tmp" };
};

}
