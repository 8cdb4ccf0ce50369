#include "updater/install/bundle_identity.h"

#include <corvalto/fd.h>

#include <cerrno>
#include <corvalto/file.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalto::updater::install {

namespace fs = std::filesystem;

namespace {

constexpr char const* identity_name = "Info.plist";
constexpr char const* contents_name = "Contents";
constexpr char const* macos_name = "MacOS";

std::unexpected<Error> not_application_folder(std::string_view folder_name, std::string_view why)
{
    return fail(std::string(folder_name) + " is not an application folder: " + std::string(why) + ".");
}

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The text under `key` in `dict`, when there is one.
std::optional<std::string_view> text_value(plist_t dict, char const* key)
{
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING)
        return std::nullopt;
    uint64_t length = 0;
    char const* text = plist_get_string_ptr(item, &length);
    if (!text)
        return std::nullopt;
    return std::string_view(text, length);
}

// Reverse-DNS names as macOS has them: what messages and comparisons can
// carry without surprise.
bool is_bundle_id(std::string_view id)
{
    if (id.empty() || id.size() > 255)
        return false;
    for (char c : id) {
        bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed)
            return false;
    }
    return true;
}

bool is_file_name(std::string_view name)
{
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

// Opens `name` in `folder` for reading: never a symbolic link, and never
// waiting on a FIFO someone put there.
Fd open_no_follow(int folder, char const* name, int flags)
{
    return Fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | flags));
}

// The identity file's text, at most max_identity_bytes.
Result<std::string> read_identity_text(int file, std::string_view folder_name)
{
    struct stat st;
    if (::fstat(file, &st) != 0)
        return not_application_folder(folder_name, "its Info.plist cannot be read: " + os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return not_application_folder(folder_name, "its Info.plist is not a plain file");
    auto text = read_all(file, max_identity_bytes + 1);
    if (!text)
        return not_application_folder(folder_name, "its Info.plist cannot be read: " + text.error().message);
    if (text->size() > max_identity_bytes)
        return not_application_folder(folder_name, "its Info.plist is larger than " + std::to_string(max_identity_bytes / 1024) + " KiB");
    return text;
}

}

Result<BundleIdentity> parse_bundle_identity(std::string_view plist, BundleLayout layout, std::string_view folder_name)
{
    if (plist.empty() || plist.size() > max_identity_bytes)
        return not_application_folder(folder_name, "its Info.plist is not an XML property list");
    plist_t parsed = nullptr;
    plist_from_xml(plist.data(), uint32_t(plist.size()), &parsed);
    PlistPtr const root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return not_application_folder(folder_name, "its Info.plist is not an XML property list");
    auto const id = text_value(root.get(), "CFBundleIdentifier");
    if (!id || !is_bundle_id(*id))
        return not_application_folder(folder_name, "its Info.plist names no CFBundleIdentifier");
    auto const executable = text_value(root.get(), "CFBundleExecutable");
    if (!executable || !is_file_name(*executable))
        return not_application_folder(folder_name, "its Info.plist names no CFBundleExecutable");
    fs::path const folder = layout == BundleLayout::Flat ? fs::path() : fs::path(contents_name) / macos_name;
    return BundleIdentity { .bundle_id = std::string(*id), .executable = folder / std::string(*executable) };
}

Result<BundleIdentity> read_bundle_identity(int folder, std::string_view folder_name)
{
    auto const missing = [&] { return not_application_folder(folder_name, "it has no Info.plist naming the application"); };
    auto const unusable = [&](int error) {
        if (error == ELOOP)
            return not_application_folder(folder_name, "its Info.plist is not a plain file");
        return not_application_folder(folder_name, "its Info.plist cannot be read: " + os_error_text(error));
    };

    auto layout = BundleLayout::Flat;
    auto file = open_no_follow(folder, identity_name, 0);
    int error = file.valid() ? 0 : errno;
    if (error == ENOENT) {
        layout = BundleLayout::MacOS;
        auto const contents = open_no_follow(folder, contents_name, O_DIRECTORY);
        if (!contents.valid())
            return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? missing() : unusable(errno);
        file = open_no_follow(contents.get(), identity_name, 0);
        error = file.valid() ? 0 : errno;
    }
    if (error)
        return error == ENOENT ? missing() : unusable(error);
    auto const text = TRY(read_identity_text(file.get(), folder_name));
    return parse_bundle_identity(text, layout, folder_name);
}

Result<void> check_executable(int folder, fs::path const& executable, std::string_view folder_name)
{
    auto const missing = [&] {
        return fail(std::string(folder_name) + " has no executable file at `" + executable.native() + "`.");
    };
    Fd current(::dup(folder));
    if (!current.valid())
        return fail_os(errno);
    auto const parent = executable.parent_path();
    for (auto const& step : parent) {
        Fd next = open_no_follow(current.get(), step.c_str(), O_DIRECTORY);
        if (!next.valid())
            return missing();
        current = std::move(next);
    }
    struct stat st;
    if (::fstatat(current.get(), executable.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
        || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        return missing();
    return {};
}

}
