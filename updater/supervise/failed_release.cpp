#include "updater/supervise/failed_release.h"

#include "updater/platform/system_platform.h"
#include "updater/version/semver.h"
#include <corvalto/fd.h>

#include <cerrno>
#include <corvalto/file.h>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalto::updater::supervise {

namespace fs = std::filesystem;

namespace {

constexpr size_t record_limit = 4096;

// Every missing folder on the way is made private (0700), as the XDG base
// directory rules ask.
Result<void> make_folders(fs::path const& folder)
{
    fs::path path;
    for (auto const& part : folder) {
        path /= part;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return fail_os(errno);
    }
    return {};
}

Result<void> write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        auto const written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail_os(errno);
        }
        data.remove_prefix(size_t(written));
    }
    return {};
}

}

std::optional<FailedRelease> parse_failed_release(std::string_view text)
{
    if (text.size() > record_limit)
        return std::nullopt;
    auto const first_end = text.find('\n');
    auto const version = Version::parse(text.substr(0, first_end));
    if (!version)
        return std::nullopt;
    FailedRelease record { .version = version->to_string(), .reason = {} };
    if (first_end != std::string_view::npos) {
        auto rest = text.substr(first_end + 1);
        record.reason = std::string(rest.substr(0, rest.find('\n')));
    }
    return record;
}

std::optional<FailedRelease> read_failed_release(fs::path const& folder)
{
    Fd file(::open((folder / failed_release_file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    // Only a record this user wrote: one another user could leave in a
    // shared state folder must not hold back an update.
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return std::nullopt;
    auto const text = read_all(file.get(), record_limit + 1);
    if (!text)
        return std::nullopt;
    return parse_failed_release(*text);
}

Result<void> record_failed_release(fs::path const& folder, FailedRelease const& record)
{
    TRY(make_folders(folder));
    auto const target = folder / failed_release_file;
    // One name for the file being written: a crash leaves at most this one,
    // which the next record overwrites.
    auto const temporary = folder / (std::string(failed_release_file) + ".new");
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return fail_os(errno);
    std::string text = record.version + "\n";
    for (char c : record.reason)
        text += c == '\n' ? ' ' : c;
    text += "\n";
    auto written = write_all(file.get(), text);
    if (written && ::fsync(file.get()) != 0)
        written = fail_os(errno);
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0)
        written = fail_os(errno);
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The record's name is on disk too, or it may not be there after a
    // power cut.
    Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid() || ::fsync(directory.get()) != 0)
        return fail_os(errno);
    return {};
}

std::string refusal_text(std::string_view version)
{
    return "Version " + std::string(version) + " did not start after an earlier update and is not installed again.";
}

}
