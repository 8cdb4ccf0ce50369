#include "updater/log/update_log.h"

#include "updater/platform/system_platform.h"

#include <cerrno>
#include <corvalto/fd.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace corvalto::updater::log {

namespace fs = std::filesystem;

namespace {

constexpr char const* log_name = "update.log";

int open_folder(fs::path const& folder)
{
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes the folder and each missing folder above it, 0700 (as the XDG Base
// Directory rules ask). 0 or the errno value.
int make_folders(fs::path const& folder)
{
    fs::path partial;
    for (auto const& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

std::unexpected<Error> cannot_write(fs::path const& path, std::string const& reason)
{
    return fail("The update log at " + path.string() + " cannot be written: " + reason + ".");
}

}

std::optional<fs::path> state_folder(char const* xdg_state_home, std::optional<fs::path> const& home)
{
    if (xdg_state_home && xdg_state_home[0] == '/')
        return fs::path(xdg_state_home) / "corvalto";
    if (home && home->is_absolute())
        return *home / ".local/state/corvalto";
    return std::nullopt;
}

std::optional<fs::path> user_state_folder()
{
    return state_folder(std::getenv("XDG_STATE_HOME"), platform::user_home_dir());
}

Result<fs::path> log_path(char const* xdg_state_home, std::optional<fs::path> const& home)
{
    if (auto folder = state_folder(xdg_state_home, home))
        return *folder / log_name;
    return fail("The update log has no place: neither XDG_STATE_HOME nor the home folder is an absolute path.");
}

Result<fs::path> user_log_path()
{
    auto folder = user_state_folder();
    if (!folder)
        return log_path(nullptr, std::nullopt);
    return *folder / log_name;
}

UpdateLog::UpdateLog(Result<fs::path> path, uint64_t rotation_bytes)
    : m_path(std::move(path))
    , m_rotation_bytes(rotation_bytes)
{
}

void UpdateLog::record(Event const& event)
{
    auto appended = append(format_line(event, std::chrono::system_clock::now()));
    // The update goes on without its log; saying so once is enough.
    if (!appended && !m_failure_reported.exchange(true))
        std::fprintf(stderr, "%s\n", appended.error().message.c_str());
}

Result<void> UpdateLog::append(std::string_view line) const
{
    if (!m_path)
        return std::unexpected(m_path.error());
    auto const& path = *m_path;
    auto const failed = [&](int code) { return cannot_write(path, os_error_text(code)); };

    Fd folder(open_folder(path.parent_path()));
    if (!folder.valid() && errno == ENOENT) {
        if (int code = make_folders(path.parent_path()))
            return failed(code);
        folder = Fd(open_folder(path.parent_path()));
    }
    if (!folder.valid())
        return failed(errno);
    struct stat info { };
    if (::fstat(folder.get(), &info) != 0)
        return failed(errno);
    // Only a folder no one else may change: the log's name in it stays ours.
    if (info.st_uid != ::geteuid())
        return cannot_write(path, "its folder belongs to another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return cannot_write(path, "other users may write in its folder");

    // The program and the tool may write at once. The lock is on the folder,
    // which a rotation leaves in place; closing the folder releases it.
    int locked;
    while ((locked = ::flock(folder.get(), LOCK_EX)) != 0 && errno == EINTR) { }
    if (locked != 0)
        return failed(errno);

    int const flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    // The file keeps the name it was given; its previous one takes ".1".
    auto const name = path.filename().string();
    auto const previous_name = name + ".1";
    Fd file(::openat(folder.get(), name.c_str(), flags, 0600));
    if (!file.valid())
        return failed(errno);
    if (::fstat(file.get(), &info) != 0)
        return failed(errno);
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return cannot_write(path, "it is not a file of this user");
    auto size = uint64_t(info.st_size);
    if (size > 0 && size + line.size() > m_rotation_bytes) {
        if (::renameat(folder.get(), name.c_str(), folder.get(), previous_name.c_str()) != 0)
            return failed(errno);
        file = Fd(::openat(folder.get(), name.c_str(), flags | O_EXCL, 0600));
        if (!file.valid())
            return failed(errno);
        size = 0;
    }

    ssize_t written;
    while ((written = ::write(file.get(), line.data(), line.size())) < 0 && errno == EINTR) { }
    if (written != ssize_t(line.size())) {
        int const code = written < 0 ? errno : ENOSPC;
        // A line is whole or absent: a partial one would run into the next.
        if (written > 0 && ::ftruncate(file.get(), off_t(size)) != 0)
            return cannot_write(path, "a partial line is left in it: " + os_error_text(errno));
        return failed(code);
    }
    if (::fdatasync(file.get()) != 0)
        return failed(errno);
    // A new file: its name is on disk too.
    if (size == 0 && ::fsync(folder.get()) != 0)
        return failed(errno);
    return {};
}

}
