#include "updater/install/working_area.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace corvalto::updater::install {

namespace fs = std::filesystem;

namespace {

std::string random_suffix()
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string suffix;
    for (int i = 0; i < 6; ++i)
        suffix += alphabet[pick(device)];
    return suffix;
}

Fd open_directory(int parent, char const* name)
{
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A directory removed since it was opened has no links left.
bool still_linked(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

std::vector<std::string> entry_names(int directory)
{
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(::dup(directory));
    if (!listing)
        return names;
    while (auto const* entry = ::readdir(listing)) {
        std::string_view const name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

// Removes `name` in `parent` and everything under it; 0 or the first error.
// A directory's names are read before its entries go, so only one descriptor
// per level stays open.
int remove_entry(int parent, char const* name)
{
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return 0;
    if (errno != EISDIR)
        return errno;
    auto directory = open_directory(parent, name);
    if (!directory.valid() && errno == EACCES && ::fchmodat(parent, name, S_IRWXU, 0) == 0)
        directory = open_directory(parent, name);
    if (!directory.valid())
        return errno == ENOENT ? 0 : errno;
    // A read-only folder cannot lose its entries.
    struct stat st;
    if (::fstat(directory.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(directory.get(), st.st_mode | S_IRWXU);
    int first_error = 0;
    for (auto const& entry : entry_names(directory.get())) {
        if (int error = remove_entry(directory.get(), entry.c_str()); error && !first_error)
            first_error = error;
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first_error)
        first_error = errno;
    return first_error;
}

std::string removal_failure(fs::path const& path, int error)
{
    return "failed to remove `" + path.native() + "`: " + os_error_text(error);
}

// Makes a rename into `directory` durable.
void flush_directory(fs::path const& directory)
{
    Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        ::fsync(fd.get());
}

bool is_working_dir_name(std::string_view name)
{
    for (auto prefix : { backup_prefix, staging_prefix })
        if (name.starts_with(prefix) && name.size() == prefix.size() + 6)
            return true;
    return false;
}

// The bundle a backup directory was made for: its record, or `bundle` for a
// directory without one.
fs::path origin_of(int backup, fs::path const& bundle)
{
    char target[4096];
    auto const length = ::readlinkat(backup, origin_name, target, sizeof target);
    if (length <= 0 || size_t(length) >= sizeof target)
        return bundle;
    return fs::path(std::string(target, size_t(length)));
}

// A backup directory left by a crash between moving the bundle aside and
// moving the new one in holds the only copy of the application: it goes back
// to its bundle path. False when the backup must be kept.
bool restore_orphan(int backup, fs::path const& backup_path, fs::path const& bundle, std::vector<std::string>& problems)
{
    struct stat st;
    if (::fstatat(backup, backup_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    auto const origin = origin_of(backup, bundle);
    if (::lstat(origin.c_str(), &st) == 0)
        return true; // the bundle is in place: the backup is stale
    int error = errno;
    if (error == ENOENT) {
        if (::renameat(backup, backup_name, AT_FDCWD, origin.c_str()) == 0) {
            flush_directory(origin.parent_path().empty() ? fs::path(".") : origin.parent_path());
            return true;
        }
        error = errno;
    }
    problems.push_back("failed to put the previous app back at `" + origin.native() + "`, which was left at `"
        + (backup_path / backup_name).native() + "`: " + os_error_text(error));
    return false;
}

}

Result<Placement> placement_of(fs::path const& path, FollowLink follow)
{
    struct statx st;
    if (::statx(AT_FDCWD, path.c_str(), follow == FollowLink::Yes ? 0 : AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &st) != 0)
        return fail_os(errno);
    Placement placement { .device = ::makedev(st.stx_dev_major, st.stx_dev_minor), .mount = std::nullopt };
    if (st.stx_mask & STATX_MNT_ID)
        placement.mount = st.stx_mnt_id;
    return placement;
}

Result<fs::path> choose_working_area(Placement const& bundle, std::span<fs::path const> candidates)
{
    for (auto const& candidate : candidates) {
        auto const placement = placement_of(candidate, FollowLink::Yes);
        if (!placement || placement->device != bundle.device)
            continue;
        if (!placement->mount || !bundle.mount || placement->mount == bundle.mount)
            return candidate;
    }
    return fail("temp directory is not on the same mount point as the app");
}

Result<WorkingDir> WorkingDir::create(fs::path const& area, std::string_view prefix)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = area / (std::string(prefix) + random_suffix());
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return fail_os(errno);
        }
        // Between the creation and the lock another installation may take the
        // new directory for a leftover and remove it: then another name is tried.
        auto fd = open_directory(AT_FDCWD, path.c_str());
        if (!fd.valid()) {
            if (errno == ENOENT)
                continue;
            return fail_os(errno);
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_linked(fd.get()))
            return WorkingDir(std::move(path), std::move(fd));
    }
    return fail_os(EEXIST);
}

WorkingDir::~WorkingDir()
{
    if (!m_done && m_fd.valid())
        (void)remove();
}

Result<void> WorkingDir::remove()
{
    m_done = true;
    return remove_tree(m_path);
}

Result<void> record_origin(WorkingDir const& backup, fs::path const& bundle)
{
    std::error_code error;
    auto const absolute = fs::absolute(bundle, error);
    if (error)
        return fail_os(error.value());
    if (::symlinkat(absolute.c_str(), backup.fd(), origin_name) != 0)
        return fail_os(errno);
    return {};
}

std::vector<std::string> clear_leftovers(std::span<fs::path const> areas, fs::path const& bundle)
{
    std::vector<std::string> problems;
    for (size_t i = 0; i < areas.size(); ++i) {
        auto const& area = areas[i];
        if (std::find(areas.begin(), areas.begin() + std::ptrdiff_t(i), area) != areas.begin() + std::ptrdiff_t(i))
            continue;
        auto const area_fd = open_directory(AT_FDCWD, area.c_str());
        if (!area_fd.valid())
            continue;
        for (auto const& name : entry_names(area_fd.get())) {
            if (!is_working_dir_name(name))
                continue;
            auto const directory = open_directory(area_fd.get(), name.c_str());
            // Held by a running installation, or removed by another one meanwhile.
            if (!directory.valid() || ::flock(directory.get(), LOCK_EX | LOCK_NB) != 0 || !still_linked(directory.get()))
                continue;
            auto const path = area / name;
            if (name.starts_with(backup_prefix) && !restore_orphan(directory.get(), path, bundle, problems))
                continue;
            if (int error = remove_entry(area_fd.get(), name.c_str()))
                problems.push_back(removal_failure(path, error));
        }
    }
    return problems;
}

Result<void> remove_tree(fs::path const& path)
{
    if (int error = remove_entry(AT_FDCWD, path.c_str()))
        return fail(removal_failure(path, error));
    return {};
}

std::optional<Fd> lock_folder(fs::path const& path)
{
    Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return std::nullopt;
    while (::flock(folder.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    return folder;
}

}
