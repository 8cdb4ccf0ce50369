#include "updater/install/folder_walk.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalto::updater::install {

Result<Fd> open_folder(int parent, char const* name)
{
    Fd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return fail_os(errno);
    return folder;
}

Result<std::optional<Fd>> open_step(int parent, std::string const& name, CreateMissing create)
{
    auto folder = open_folder(parent, name.c_str());
    if (!folder && folder.error().code == ENOENT && create == CreateMissing::Yes) {
        // A folder the package implies without an entry of its own: 0755
        // less the umask, as tar makes it. Folders with entries get their
        // modes at the end.
        if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
            return fail_os(errno);
        folder = open_folder(parent, name.c_str());
    }
    if (!folder) {
        struct stat st;
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return std::nullopt;
        return std::unexpected(std::move(folder).error());
    }
    return std::optional<Fd>(std::move(*folder));
}

Result<std::optional<Fd>> open_path(int root, std::span<std::string const> components, CreateMissing create)
{
    Fd current(::dup(root));
    if (!current.valid())
        return fail_os(errno);
    for (auto const& name : components) {
        auto next = TRY(open_step(current.get(), name, create));
        if (!next)
            return std::nullopt;
        current = std::move(*next);
    }
    return std::optional<Fd>(std::move(current));
}

Result<bool> FolderChain::open(std::span<std::string const> components, CreateMissing create)
{
    size_t kept = 0;
    while (kept < m_names.size() && kept < components.size() && m_names[kept] == components[kept])
        ++kept;
    m_names.resize(kept);
    m_fds.resize(kept);
    for (auto const& name : components.subspan(kept)) {
        auto next = TRY(open_step(fd(), name, create));
        if (!next)
            return false;
        m_names.push_back(name);
        m_fds.push_back(std::move(*next));
    }
    return true;
}

std::vector<std::string> entry_names(int folder)
{
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(::dup(folder));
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

// A folder's names are read before its entries go, so only one descriptor per
// level stays open.
Result<void> clear_folder(int folder)
{
    // A read-only folder cannot lose its entries. Should this fail, the
    // removals below fail and say why.
    struct stat st;
    if (::fstat(folder, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)::fchmod(folder, st.st_mode | S_IRWXU);
    Result<void> outcome;
    for (auto const& entry : entry_names(folder)) {
        if (auto removed = remove_entry(folder, entry.c_str()); !removed && outcome)
            outcome = std::move(removed);
    }
    return outcome;
}

Result<void> remove_entry(int parent, char const* name)
{
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return {};
    if (errno != EISDIR)
        return fail_os(errno);
    auto folder = open_folder(parent, name);
    if (!folder && folder.error().code == EACCES)
        folder = ::fchmodat(parent, name, S_IRWXU, 0) == 0 ? open_folder(parent, name) : fail_os(errno);
    if (!folder) {
        if (folder.error().code == ENOENT)
            return {};
        return std::unexpected(std::move(folder).error());
    }
    auto outcome = clear_folder(folder->get());
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && outcome)
        outcome = fail_os(errno);
    return outcome;
}

Result<void> flush_folder(int fd, std::filesystem::path const& folder)
{
    if (::fsync(fd) != 0)
        return fail("failed to flush `" + folder.native() + "`: " + os_error_text(errno));
    return {};
}

}
