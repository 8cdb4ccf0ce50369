#pragma once

#include "corvalto/error.h"
#include <corvalto/fd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The folder an installation works in, the bundle's parent: the lock that
// makes installations into it take turns, the working directories of one
// installation, and how the next one clears what a crash left behind.
namespace corvalto::updater::install {

// Working directory names: a fixed prefix per role and 6 random characters.
inline constexpr std::string_view backup_prefix = ".corvalto-backup-";
inline constexpr std::string_view staging_prefix = ".corvalto-staging-";

// In a backup directory: where the old bundle is moved aside, and a symbolic
// link naming the bundle it came from, so that a later installation can put
// it back after a crash.
inline constexpr char const* backup_name = "current_app";
inline constexpr char const* origin_name = "origin";

// The lock file in the bundle's parent, and how long an installation waits
// for another one into the same folder to end.
inline constexpr char const* lock_name = ".corvalto-install.lock";
inline constexpr std::chrono::milliseconds install_lock_wait = std::chrono::seconds(30);

// Where a path lives. A rename works only within one mount: a bind mount
// shares its device number with the file system it shows, but not its mount.
struct Placement {
    uint64_t device {};
    std::optional<uint64_t> mount; // when the system reports it
};

enum class FollowLink { No,
    Yes };
Result<Placement> placement_of(std::filesystem::path const& path, FollowLink);

// Fails unless `area` (followed) is placed like `bundle`: the working
// directories must be renamed into the bundle's place.
Result<void> require_same_mount(Placement const& bundle, std::filesystem::path const& area);

// Installations into one folder take turns through a lock file there, and
// give up after `wait`. See working_area.cpp for why a file and not the folder.
class InstallLock {
public:
    static Result<InstallLock> acquire(std::filesystem::path const& folder, std::chrono::milliseconds wait);
    InstallLock(InstallLock&&) = default;
    InstallLock& operator=(InstallLock&&) = delete;
    // Removes the lock file, then releases it.
    ~InstallLock();

    // The folder, for flushing what was renamed in it.
    int folder_fd() const { return m_folder.get(); }

private:
    InstallLock(Fd folder, Fd file)
        : m_folder(std::move(folder))
        , m_file(std::move(file))
    {
    }

    Fd m_folder;
    Fd m_file;
};

// A working directory of one installation: a new directory of mode 0700 in
// the working area, removed when this object goes unless kept.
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

// Notes in `backup` which bundle it will hold (an absolute path).
Result<void> record_origin(WorkingDir const& backup, std::filesystem::path const& bundle);

// Clears the working directories that earlier installations left in `area`,
// the bundle's parent, and puts back an application one moved aside from
// `bundle` (an absolute path) and did not return. Only directories of this
// user, of mode 0700 and reached without a symbolic link are touched, and a
// backup only when its record names `bundle`: another bundle's is left alone.
// Gives what could not be cleared, one text each; none of it stops an install.
// The caller holds the folder's InstallLock.
std::vector<std::string> clear_leftovers(std::filesystem::path const& area, std::filesystem::path const& bundle);

// Removes `path` and everything under it, without following symbolic links,
// making read-only folders writable first.
Result<void> remove_tree(std::filesystem::path const& path);

}
