#pragma once

#include "corvalto/error.h"
#include <corvalto/fd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Folders reached one step at a time from an open descriptor, never through a
// symbolic link: the unpacker writes through them and the working area lists
// and removes through them, so a link planted on the way leads nowhere.
namespace corvalto::updater::install {

// Opens the folder `name` in `parent` (a descriptor, or AT_FDCWD) without
// following a symbolic link.
Result<Fd> open_folder(int parent, char const* name);

enum class CreateMissing { No,
    Yes };

// Opens the folder `name` in `parent`, creating it first when it is missing
// and `create` says so. Nothing when `name` is a symbolic link.
Result<std::optional<Fd>> open_step(int parent, std::string const& name, CreateMissing create);

// Opens the folder `components` names under `root`, one step at a time.
// Nothing when a step is a symbolic link.
Result<std::optional<Fd>> open_path(int root, std::span<std::string const> components, CreateMissing create);

// The folders of a path, kept open from the root down. Consecutive paths
// mostly share their folders (an archive keeps a folder's entries together),
// so each walk opens only what is new: walking stays linear in the length of
// the names however deep the folders nest, where walking from the root every
// time would be quadratic.
class FolderChain {
public:
    explicit FolderChain(int root)
        : m_root(root)
    {
    }

    // Walks to the folder `components` names; false when a step is a
    // symbolic link. Once it is reached, `fd()` is that folder.
    Result<bool> open(std::span<std::string const> components, CreateMissing create);

    int fd() const { return m_fds.empty() ? m_root : m_fds.back().get(); }

private:
    int m_root;
    std::vector<std::string> m_names;
    std::vector<Fd> m_fds;
};

// The names in the open folder `folder`, without "." and "..".
std::vector<std::string> entry_names(int folder);

// Removes `name` in `parent` and everything under it, making read-only
// folders writable first; the first failure, after removing what it could.
Result<void> remove_entry(int parent, char const* name);

// Removes everything inside the open folder `folder`, the same way.
Result<void> clear_folder(int folder);

// Makes what was renamed in the open folder `fd` durable; the failure names
// `folder`.
Result<void> flush_folder(int fd, std::filesystem::path const& folder);

}
