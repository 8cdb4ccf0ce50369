#pragma once

#include "updater/platform/platform.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvalto::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed at the end.
class ScratchDir {
public:
    ScratchDir();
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

// A small application bundle at `path`: Contents/Info.plist naming the
// executable "corvalto", Contents/MacOS/corvalto, a resource with `version`,
// and a file only this version has.
void make_bundle(fs::path const& path, std::string const& version);

// `tar -czf` of the folder `folder` (which becomes the archive's top level).
std::vector<uint8_t> pack_folder(fs::path const& folder);

// An archive written entry by entry (tests/install/make_archive.py).
std::vector<uint8_t> make_archive(nlohmann::json const& entries, std::string const& format = "pax");

// Everything under `root` (relative paths, sorted), symbolic links not followed.
std::vector<std::string> tree(fs::path const& root);

fs::path tool_path();
fs::path swap_helper_path();

}
