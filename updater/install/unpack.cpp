#include "updater/install/unpack.h"

#include "updater/install/folder_walk.h"
#include "updater/install/gzip_stream.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <locale.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace corvalto::updater::install {

namespace {

// Names in pax headers are UTF-8, and the reader converts them to the charset
// of the thread's locale, warning when it cannot. File names are bytes here
// (UTF-8 on macOS): reading under a UTF-8 locale keeps them as they are
// whatever the user's locale, and leaves warnings to real damage.
class Utf8Locale {
public:
    Utf8Locale()
        : m_locale(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t {}))
        , m_previous(m_locale ? ::uselocale(m_locale) : locale_t {})
    {
    }
    ~Utf8Locale()
    {
        if (m_locale) {
            ::uselocale(m_previous);
            ::freelocale(m_locale);
        }
    }
    Utf8Locale(Utf8Locale const&) = delete;
    Utf8Locale& operator=(Utf8Locale const&) = delete;

private:
    locale_t m_locale;
    locale_t m_previous;
};

struct ArchiveDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

// Removes what stands at `name` unless it is a real directory and a directory
// is wanted. A symbolic link is removed, never followed.
Result<void> clear_target(int parent, char const* name, bool want_directory)
{
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return fail_os(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        if (want_directory)
            return {};
        return fail_os(EISDIR);
    }
    if (::unlinkat(parent, name, 0) != 0)
        return fail_os(errno);
    return {};
}

// Writes the whole buffer at `offset`.
Result<void> write_at(int fd, char const* data, size_t size, off_t offset)
{
    while (size > 0) {
        ssize_t written = ::pwrite(fd, data, size, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail_os(errno);
        }
        data += written;
        size -= size_t(written);
        offset += written;
    }
    return {};
}

// Kept by its entry path rather than its components: the list then costs what
// the archive's names cost, however deep the folders nest.
struct DeferredDirectory {
    std::string entry_path;
    mode_t mode;
    std::optional<struct timespec> mtime;
};

// The permission bits an entry may keep: the rwx bits less the umask, as tar
// applies them for an ordinary user, and never group- or world-writable
// (which would let other users change the program this user runs). The
// umask comes from the kernel's account of the process: reading it through
// umask() would change it for every other thread meanwhile.
mode_t mode_mask()
{
    mode_t umask = 022;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Umask:")) {
            umask = mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
            break;
        }
    }
    return 0777 & ~(umask | 022);
}

// "12.3 MiB": a size for messages.
std::string size_text(uint64_t bytes)
{
    static constexpr char const* units[] = { "bytes", "KiB", "MiB", "GiB", "TiB" };
    double value = double(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// The file system's free space as the unpacking starts, and how much of it
// the entries so far declared. An entry is written only while the declared
// total leaves a margin free (1% of the file system, between 1 and 64 MiB),
// so a package that expands past the free space is refused before the file
// system fills, not at ENOSPC after every other program saw it full.
class SpaceBudget {
public:
    static Result<SpaceBudget> of(int fd)
    {
        struct statvfs st;
        if (::fstatvfs(fd, &st) != 0)
            return fail_os(errno);
        constexpr uint64_t mib = 1024 * 1024;
        uint64_t const block = std::max<uint64_t>(st.f_frsize, 1);
        uint64_t const size = uint64_t(st.f_blocks) * block;
        // Blocks reserved for the administrator are not counted, even for root.
        return SpaceBudget(uint64_t(st.f_bavail) * block, std::clamp(size / 100, mib, 64 * mib), block);
    }

    // What an entry takes: its data in whole blocks, a block for a folder or
    // a link.
    uint64_t cost(mode_t type, int64_t declared_size) const
    {
        if (type != AE_IFREG)
            return m_block;
        uint64_t const size = declared_size > 0 ? uint64_t(declared_size) : 0;
        return size / m_block * m_block + (size % m_block ? m_block : 0);
    }

    Result<void> reserve(uint64_t bytes)
    {
        uint64_t const usable = m_free > m_margin ? m_free - m_margin : 0;
        if (bytes > usable - m_needed) {
            uint64_t const so_far = m_needed + m_margin;
            uint64_t const wanted = bytes > UINT64_MAX - so_far ? UINT64_MAX : so_far + bytes;
            return fail("not enough free space to unpack the package: it needs at least " + size_text(wanted) + " and "
                + size_text(m_free) + " is free");
        }
        m_needed += bytes;
        return {};
    }

private:
    SpaceBudget(uint64_t free, uint64_t margin, uint64_t block)
        : m_free(free)
        , m_margin(margin)
        , m_block(block)
    {
    }

    uint64_t m_free;
    uint64_t m_margin;
    uint64_t m_block;
    uint64_t m_needed { 0 };
};

class Unpacker {
public:
    Unpacker(struct archive* archive, GzipStream const& gzip, std::filesystem::path const& staging, int staging_fd,
        SpaceBudget space, UnpackObserver const& on_entry)
        : m_archive(archive)
        , m_gzip(gzip)
        , m_on_entry(on_entry)
        , m_staging(staging)
        , m_staging_fd(staging_fd)
        , m_parents(staging_fd)
        , m_space(space)
        , m_mode_mask(mode_mask())
    {
    }

    Result<void> run();

private:
    Result<void> unpack_entry(struct archive_entry* entry);
    std::optional<std::vector<std::string>> locate_entry(struct archive_entry* entry);
    Result<void> take_top_folder(struct archive_entry* entry, mode_t type);
    Result<std::optional<int>> open_parent(std::span<std::string const> directories);
    Result<std::optional<Fd>> open_inside_staging(std::span<std::string const> directories) const;
    Result<void> link_entry(int parent, std::string const& name, char const* hardlink);
    Result<void> make_directory(int parent, std::string const& name, struct archive_entry* entry);
    Result<void> make_symlink(int parent, std::string const& name, struct archive_entry* entry);
    Result<void> write_file(int parent, std::string const& name, struct archive_entry* entry);
    Result<void> remember_directory(struct archive_entry* entry);
    void apply_directory_attributes();

    std::unexpected<Error> archive_failure() const
    {
        if (m_gzip.error())
            return fail(*m_gzip.error());
        char const* text = archive_error_string(m_archive);
        return fail(text ? text : "unreadable package");
    }

    std::unexpected<Error> unpack_failure(Error const& error) const
    {
        return fail("failed to unpack `" + m_entry_path + "` into `" + m_destination.native() + "`: " + error.message);
    }

    std::unexpected<Error> unpack_failure(int error) const { return unpack_failure(Error { os_error_text(error), error }); }

    struct archive* m_archive;
    GzipStream const& m_gzip;
    UnpackObserver const& m_on_entry;
    uint64_t m_entries_read { 0 };
    std::filesystem::path const& m_staging;
    int m_staging_fd;
    FolderChain m_parents;
    SpaceBudget m_space;
    mode_t m_mode_mask;
    std::vector<DeferredDirectory> m_directories;
    size_t m_extracted { 0 };
    std::string m_entry_path;
    std::filesystem::path m_destination;
};

std::optional<struct timespec> entry_mtime(struct archive_entry* entry)
{
    if (!archive_entry_mtime_is_set(entry))
        return std::nullopt;
    return timespec { archive_entry_mtime(entry), archive_entry_mtime_nsec(entry) };
}

// Sets the modification time (when the entry has one) of `name` in the
// directory `fd`, and leaves the access time alone. A time the file system
// refuses leaves the time of unpacking, which the program does not mind:
// it is not worth refusing the package for.
void set_times(int fd, char const* name, std::optional<struct timespec> mtime, int flags)
{
    if (!mtime)
        return;
    struct timespec times[2] = { { 0, UTIME_OMIT }, *mtime };
    (void)::utimensat(fd, name, times, flags);
}

// The same for the open file `fd`.
void set_times(int fd, std::optional<struct timespec> mtime)
{
    if (!mtime)
        return;
    struct timespec times[2] = { { 0, UTIME_OMIT }, *mtime };
    (void)::futimens(fd, times);
}

Result<void> Unpacker::run()
{
    for (;;) {
        struct archive_entry* entry = nullptr;
        int const status = archive_read_next_header(m_archive, &entry);
        if (status == ARCHIVE_EOF)
            break;
        // A damaged header is reported as a warning or a retry, with the
        // entry skipped: the package would install incomplete.
        if (status != ARCHIVE_OK)
            return archive_failure();
        if (m_entries_read == max_entries)
            return fail("the package holds more than " + std::to_string(max_entries) + " entries");
        TRY(unpack_entry(entry));
        ++m_entries_read;
        if (m_on_entry)
            m_on_entry(m_entries_read, m_gzip.bytes_read());
    }
    if (m_extracted == 0)
        return fail("the package holds nothing to install");
    apply_directory_attributes();
    return {};
}

Result<void> Unpacker::unpack_entry(struct archive_entry* entry)
{
    auto components = locate_entry(entry);
    if (!components)
        return {};
    auto const type = archive_entry_filetype(entry);
    char const* hardlink = archive_entry_hardlink(entry);
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK && !hardlink)
        return {}; // devices, fifos, sockets: never part of an application bundle
    if (components->empty())
        return take_top_folder(entry, type);
    // A folder entry counts itself, any other entry only the folders it is in.
    if (components->size() - (type == AE_IFDIR ? 0 : 1) > max_depth)
        return fail("the package nests folders more than " + std::to_string(max_depth) + " levels deep");

    auto parent = TRY(open_parent({ components->data(), components->size() - 1 }));
    if (!parent)
        return {};
    std::string const& name = components->back();
    if (hardlink)
        return link_entry(*parent, name, hardlink);
    TRY(m_space.reserve(m_space.cost(type, archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0)));
    if (auto cleared = clear_target(*parent, name.c_str(), type == AE_IFDIR); !cleared)
        return unpack_failure(cleared.error());
    // Counted before it is written: a failure ends the unpacking anyway.
    ++m_extracted;
    switch (type) {
    case AE_IFDIR:
        return make_directory(*parent, name, entry);
    case AE_IFLNK:
        return make_symlink(*parent, name, entry);
    default:
        return write_file(*parent, name, entry);
    }
}

// The entry's place under the staging directory, kept for messages; nothing
// when it would land outside it.
std::optional<std::vector<std::string>> Unpacker::locate_entry(struct archive_entry* entry)
{
    char const* raw_path = archive_entry_pathname(entry);
    if (!raw_path)
        raw_path = archive_entry_pathname_utf8(entry);
    m_entry_path = raw_path ? raw_path : "";
    auto components = staging_components(m_entry_path);
    if (!components)
        return std::nullopt;
    m_destination = m_staging;
    for (auto const& component : *components)
        m_destination /= component;
    return components;
}

// Only the top-level folder: it is the staging directory itself, whose
// attributes are applied at the end like any directory's.
Result<void> Unpacker::take_top_folder(struct archive_entry* entry, mode_t type)
{
    if (type != AE_IFDIR)
        return unpack_failure(EISDIR);
    return remember_directory(entry);
}

// The folder an entry goes in, created as needed.
Result<std::optional<int>> Unpacker::open_parent(std::span<std::string const> directories)
{
    auto const reached = m_parents.open(directories, CreateMissing::Yes);
    if (!reached)
        return unpack_failure(reached.error());
    if (!*reached)
        return std::nullopt; // through a symbolic link: the entry is skipped
    return m_parents.fd();
}

// An existing directory under the staging directory, walked from the top.
Result<std::optional<Fd>> Unpacker::open_inside_staging(std::span<std::string const> directories) const
{
    auto directory = open_path(m_staging_fd, directories, CreateMissing::No);
    if (!directory)
        return unpack_failure(directory.error());
    return std::move(*directory);
}

// Linked only to a regular file unpacked earlier inside the staging directory.
Result<void> Unpacker::link_entry(int parent, std::string const& name, char const* hardlink)
{
    auto target = staging_components(hardlink);
    if (!target || target->empty())
        return {};
    auto target_parent = TRY(open_inside_staging({ target->data(), target->size() - 1 }));
    if (!target_parent)
        return {};
    struct stat st;
    if (::fstatat(target_parent->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return unpack_failure(errno);
    if (!S_ISREG(st.st_mode))
        return {};
    if (auto cleared = clear_target(parent, name.c_str(), false); !cleared)
        return unpack_failure(cleared.error());
    ++m_extracted;
    if (::linkat(target_parent->get(), target->back().c_str(), parent, name.c_str(), 0) != 0)
        return unpack_failure(errno);
    return {};
}

Result<void> Unpacker::make_directory(int parent, std::string const& name, struct archive_entry* entry)
{
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        return unpack_failure(errno);
    // Applied at the end: a read-only directory must still take its
    // contents, and writing them would change its modification time.
    return remember_directory(entry);
}

Result<void> Unpacker::remember_directory(struct archive_entry* entry)
{
    if (m_directories.size() == max_folders)
        return fail("the package holds more than " + std::to_string(max_folders) + " folders");
    m_directories.push_back({ m_entry_path, mode_t(archive_entry_perm(entry) & m_mode_mask), entry_mtime(entry) });
    return {};
}

Result<void> Unpacker::make_symlink(int parent, std::string const& name, struct archive_entry* entry)
{
    char const* target = archive_entry_symlink(entry);
    if (!target)
        target = archive_entry_symlink_utf8(entry);
    if (!target || ::symlinkat(target, parent, name.c_str()) != 0)
        return unpack_failure(target ? errno : EINVAL);
    set_times(parent, name.c_str(), entry_mtime(entry), AT_SYMLINK_NOFOLLOW);
    return {};
}

Result<void> Unpacker::write_file(int parent, std::string const& name, struct archive_entry* entry)
{
    Fd file(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return unpack_failure(errno);
    int64_t end = 0;
    for (;;) {
        void const* data = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        int const status = archive_read_data_block(m_archive, &data, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return archive_failure();
        if (auto written = write_at(file.get(), static_cast<char const*>(data), size, off_t(offset)); !written)
            return unpack_failure(written.error());
        end = std::max(end, offset + int64_t(size));
    }
    // A file that ends in a sparse region still has its full length.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end) {
        if (::ftruncate(file.get(), off_t(archive_entry_size(entry))) != 0)
            return unpack_failure(errno);
    }
    if (::fchmod(file.get(), mode_t(archive_entry_perm(entry) & m_mode_mask)) != 0)
        return unpack_failure(errno);
    set_times(file.get(), entry_mtime(entry));
    return {};
}

void Unpacker::apply_directory_attributes()
{
    // Deepest last in archive order: children were written after their parents.
    // Each folder was made by this unpacking, so none of this is expected to
    // fail; a folder it misses keeps 0755 less the umask, which still runs.
    FolderChain chain(m_staging_fd);
    for (auto it = m_directories.rbegin(); it != m_directories.rend(); ++it) {
        auto const components = staging_components(it->entry_path);
        if (!components)
            continue;
        if (auto const reached = chain.open(*components, CreateMissing::No); !reached || !*reached)
            continue;
        (void)::fchmod(chain.fd(), it->mode);
        set_times(chain.fd(), it->mtime);
    }
}

}

std::optional<std::vector<std::string>> staging_components(std::string_view entry_path)
{
    if (entry_path.starts_with('/'))
        return std::nullopt;
    auto const slash = entry_path.find('/');
    std::string_view rest = slash == std::string_view::npos ? std::string_view {} : entry_path.substr(slash + 1);
    // "top//x" would read as "/x" once the top folder is gone.
    if (rest.starts_with('/'))
        return std::nullopt;
    std::vector<std::string> components;
    while (!rest.empty()) {
        auto const next = rest.find('/');
        auto const component = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view {} : rest.substr(next + 1);
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return std::nullopt;
        components.emplace_back(component);
    }
    return components;
}

Result<void> unpack_package(std::span<uint8_t const> package, std::filesystem::path const& staging, UnpackObserver const& on_entry)
{
    // RFC 1952: ID1, ID2 and the deflate method.
    if (package.size() < 10 || package[0] != 0x1f || package[1] != 0x8b || package[2] != 8)
        return fail("invalid gzip header");

    auto const staging_fd = TRY(open_folder(AT_FDCWD, staging.c_str()));

    Utf8Locale const utf8;
    GzipStream gzip(package);
    ArchivePtr archive(archive_read_new());
    if (!archive)
        return fail_os(ENOMEM);
    archive_read_support_format_tar(archive.get());
    if (archive_read_open(archive.get(), &gzip, nullptr, &GzipStream::read, nullptr) != ARCHIVE_OK) {
        if (gzip.error())
            return fail(*gzip.error());
        char const* text = archive_error_string(archive.get());
        return fail(text ? text : "unreadable package");
    }
    auto space = TRY(SpaceBudget::of(staging_fd.get()));
    return Unpacker(archive.get(), gzip, staging, staging_fd.get(), space, on_entry).run();
}

}
