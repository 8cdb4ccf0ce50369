#pragma once

#include "corvalto/error.h"
#include "updater/install/fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The folders an installation works in: where they go, how one installation
// holds its own, and how the next one clears what a crash left behind.
namespace corvalto::updater::install {

// Working directory names: a fixed prefix per role and 6 random characters.
inline constexpr std::string_view backup_prefix = ".corvalto-backup-";
inline constexpr std::string_view staging_prefix = ".corvalto-staging-";

// In a backup directory: where the old bundle is moved aside, and a symbolic
// link naming the bundle it came from, so that a later installation can put
// it back after a crash.
inline constexpr char const* backup_name = "current_app";
inline constexpr char const* origin_name = "origin";

// Where a path lives. A rename works only within one mount: a bind mount
// shares its device number with the file system it shows, but not its mount.
struct Placement {
    uint64_t device {};
    std::optional<uint64_t> mount; // when the system reports it
};

enum class FollowLink { No, Yes };
Result<Placement> placement_of(std::filesystem::path const& path, FollowLink);

// The first candidate placed like `bundle`; a candidate that cannot be
// examined is passed over.
Result<std::filesystem::path> choose_working_area(Placement const& bundle, std::span<std::filesystem::path const> candidates);

// A working directory of one installation: a new private directory in the
// working area, locked (flock) until this object goes so that no other
// installation takes it for a leftover, and removed then unless kept.
class WorkingDir {
public:
    static Result<WorkingDir> create(std::filesystem::path const& area, std::string_view prefix);
    WorkingDir(WorkingDir&&) = default;
    WorkingDir& operator=(WorkingDir&&) = delete;
    ~WorkingDir();

    std::filesystem::path const& path() const { return m_path; }
    int fd() const { return m_fd.get(); }

    // Removes the directory now; what went wrong when it could not.
    Result<void> remove();
    // Leaves the directory in place.
    void keep() { m_done = true; }

private:
    WorkingDir(std::filesystem::path path, Fd fd)
        : m_path(std::move(path))
        , m_fd(std::move(fd))
    {
    }

    std::filesystem::path m_path;
    Fd m_fd;
    bool m_done { false };
};

// Notes in `backup` which bundle it will hold.
Result<void> record_origin(WorkingDir const& backup, std::filesystem::path const& bundle);

// Clears the working directories of earlier installations in `areas` that no
// running installation holds. A backup still holding an application whose
// bundle path is missing is moved back there first, and kept when that fails.
// Gives what could not be cleared, one text each; none of it stops an install.
std::vector<std::string> clear_leftovers(std::span<std::filesystem::path const> areas, std::filesystem::path const& bundle);

// Removes `path` and everything under it, without following symbolic links,
// making read-only folders writable first.
Result<void> remove_tree(std::filesystem::path const& path);

// Waits for, then holds, an exclusive lock on the folder `path`: installations
// into one folder take turns. Nothing when the folder cannot be opened.
std::optional<Fd> lock_folder(std::filesystem::path const& path);

}
