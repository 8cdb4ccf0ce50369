#include "updater/install/working_area.h"

#include "updater/install/folder_walk.h"
#include "updater/platform/elevated_script.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace corvalto::updater::install {

namespace fs = std::filesystem;

namespace {

// What an installation of this user made: a directory it owns that no one
// else may enter. Anything else with a working directory's name may be
// another user's, planted to be "restored" or cleared, and is left alone.
bool is_own_working_dir(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

std::string removal_failure(fs::path const& path, Error const& error)
{
    return "failed to remove `" + path.native() + "`: " + error.message;
}

bool is_working_dir_name(std::string_view name)
{
    for (auto prefix : { backup_prefix, staging_prefix })
        if (name.starts_with(prefix) && name.size() == prefix.size() + 6)
            return true;
    return false;
}

// The bundle a backup directory was made for, as its record names it.
std::optional<fs::path> origin_of(int backup)
{
    char target[4096];
    auto const length = ::readlinkat(backup, origin_name, target, sizeof target);
    if (length <= 0 || size_t(length) >= sizeof target)
        return std::nullopt;
    return fs::path(std::string(target, size_t(length)));
}

enum class Leftover { Clear,
    Keep };

// A backup directory left by a crash between moving the bundle aside and
// moving the new one in holds the only copy of the application: it goes back
// to `bundle`, the bundle being installed, and only there. A backup of
// another bundle (or of none it names) is kept for that bundle's next
// installation. `area` is the open working area, the bundle's parent.
Leftover settle_backup(int area, int backup, fs::path const& backup_path, fs::path const& bundle, std::vector<std::string>& problems)
{
    struct stat st;
    if (::fstatat(backup, backup_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Leftover::Clear;
    if (origin_of(backup) != bundle)
        return Leftover::Keep;
    if (::lstat(bundle.c_str(), &st) == 0)
        return Leftover::Clear; // the bundle is in place: the backup is stale
    int error = errno;
    if (error == ENOENT) {
        if (::renameat(backup, backup_name, AT_FDCWD, bundle.c_str()) == 0) {
            // Until the move back is on disk the backup directory stays: a
            // power cut may yet bring the application back into it.
            auto const flushed = flush_folder(area, bundle.parent_path());
            if (flushed)
                return Leftover::Clear;
            problems.push_back(flushed.error().message);
            return Leftover::Keep;
        }
        error = errno;
    }
    problems.push_back("failed to put the previous app back at `" + bundle.native() + "`, which was left at `"
        + (backup_path / backup_name).native() + "`: " + os_error_text(error));
    return Leftover::Keep;
}

// Whether `name` in `folder` is still the file open at `file`: the holder
// before may have removed it as it finished.
bool still_named(int folder, char const* name, int file)
{
    struct stat named;
    struct stat opened;
    return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(file, &opened) == 0
        && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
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

Result<void> require_same_mount(Placement const& bundle, fs::path const& area)
{
    auto const placement = placement_of(area, FollowLink::Yes);
    if (placement && placement->device == bundle.device
        && (!placement->mount || !bundle.mount || placement->mount == bundle.mount))
        return {};
    return fail("temp directory is not on the same mount point as the app");
}

// The lock is a file of its own rather than the folder: any user who may
// open a folder may also flock it, and so stall every installation into it.
// The file is created 0600 by this user and checked to be a regular file this
// user owns, so no one else can open it, let alone lock it; it is opened
// without following a link, so a link planted in its place leads nowhere. A
// planted file of another user is refused, never used. Whoever may replace
// the file may also replace the bundle, and gains nothing here.
//
// The holder removes the file as it ends, so nothing stays beside the bundle:
// a waiter that then gets the lock of the removed file finds its name gone or
// naming another file, and starts over.
Result<InstallLock> InstallLock::acquire(fs::path const& folder, std::chrono::milliseconds wait)
{
    Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid())
        return fail_os(errno);
    auto const not_ours = [&] {
        return fail("Cannot lock the installation: `" + platform::path_text(folder / lock_name) + "` is not a file of this user.");
    };
    auto const deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Fd file(::openat(folder_fd.get(), lock_name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!file.valid()) {
            int const error = errno;
            struct stat st;
            if (error == ELOOP || ((error == EACCES || error == EPERM) && ::fstatat(folder_fd.get(), lock_name, &st, AT_SYMLINK_NOFOLLOW) == 0))
                return not_ours();
            return fail_os(error);
        }
        struct stat st;
        if (::fstat(file.get(), &st) != 0)
            return fail_os(errno);
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            return not_ours();
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            if (still_named(folder_fd.get(), lock_name, file.get()))
                return InstallLock(std::move(folder_fd), std::move(file));
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail_os(errno);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("Another installation of this application is in progress.");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

InstallLock::~InstallLock()
{
    if (m_file.valid() && still_named(m_folder.get(), lock_name, m_file.get()))
        ::unlinkat(m_folder.get(), lock_name, 0);
}

Result<WorkingDir> WorkingDir::create(fs::path const& area, std::string_view prefix)
{
    // mkdtemp puts 6 letters and digits in place of the X, trying other
    // names while one is taken.
    auto path = (area / prefix).native() + "XXXXXX";
    if (!::mkdtemp(path.data()))
        return fail_os(errno);
    auto fd = TRY(open_folder(AT_FDCWD, path.c_str()));
    // Whatever the umask: the next installation clears only 0700 folders.
    if (::fchmod(fd.get(), 0700) != 0)
        return fail_os(errno);
    // Replaced by another user's in the meantime: left alone.
    if (!is_own_working_dir(fd.get()))
        return fail_os(EEXIST);
    return WorkingDir(std::move(path), std::move(fd));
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
    if (::symlinkat(bundle.c_str(), backup.fd(), origin_name) != 0)
        return fail_os(errno);
    return {};
}

std::vector<std::string> clear_leftovers(fs::path const& area, fs::path const& bundle)
{
    std::vector<std::string> problems;
    Fd const area_fd(::open(area.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!area_fd.valid())
        return problems;
    for (auto const& name : entry_names(area_fd.get())) {
        if (!is_working_dir_name(name))
            continue;
        auto const directory = open_folder(area_fd.get(), name.c_str());
        if (!directory || !is_own_working_dir(directory->get()))
            continue;
        auto const path = area / name;
        if (name.starts_with(backup_prefix) && settle_backup(area_fd.get(), directory->get(), path, bundle, problems) == Leftover::Keep)
            continue;
        // Emptied through the directory checked above; only the empty
        // directory is then removed by name.
        auto cleared = clear_folder(directory->get());
        if (cleared && ::unlinkat(area_fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            cleared = fail_os(errno);
        if (!cleared)
            problems.push_back(removal_failure(path, cleared.error()));
    }
    return problems;
}

Result<void> remove_tree(fs::path const& path)
{
    if (auto removed = remove_entry(AT_FDCWD, path.c_str()); !removed)
        return fail(removal_failure(path, removed.error()));
    return {};
}

}
