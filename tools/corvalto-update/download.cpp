// corvalto-update download: checks, downloads and verifies the offered
// release exactly as the app's install command does, then writes the
// verified package to a file instead of installing it. Prints null or the
// release's version as a JSON string.

#include "options.h"
#include "progress.h"
#include "release_check.h"
#include "report.h"
#include "verbs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalto::tool {

namespace {

// Writes the file beside its final place and renames it there, so FILE is
// either absent, left as it was, or the whole verified package, on disk.
Result<void> write_file_atomically(std::filesystem::path const& path, std::span<uint8_t const> bytes)
{
    auto directory = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return fail(temporary + ": " + os_error_text(errno));
    auto failed = [&](int code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(path.string() + ": " + os_error_text(code));
    };
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return failed(errno);
        }
        written += size_t(count);
    }
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)
        return failed(errno);
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        return fail(path.string() + ": " + os_error_text(code));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        return fail(path.string() + ": " + os_error_text(code));
    }
    // The new name is on disk too before the file counts as written.
    int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return fail(path.string() + ": " + os_error_text(errno));
    int const synced = ::fsync(folder);
    int const code = errno;
    ::close(folder);
    if (synced != 0)
        return fail(path.string() + ": " + os_error_text(code));
    return {};
}

double milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}

int download(ParsedOptions const& options)
{
    auto output = options.value("--output");

    auto started = std::chrono::steady_clock::now();
    auto checked = check_release(options);
    if (!checked)
        return report_failure(checked.error());
    auto const& release = *checked;
    if (!release)
        return print_answer(release);
    double check_ms = milliseconds_since(started);

    auto download_started = std::chrono::steady_clock::now();
    double download_ms = 0;
    ProgressLine progress(stderr, "download");
    auto package = updater::download_and_verify(
        *release, progress.observer(),
        [&, finish = progress.finisher()] {
            download_ms = milliseconds_since(download_started);
            finish();
        },
        user_log());
    progress.end();
    if (!package)
        return report_failure(package.error());
    double verify_ms = milliseconds_since(download_started) - download_ms;

    if (auto written = write_file_atomically(std::filesystem::path(*output), *package); !written)
        return report_failure(written.error());
    print_answer(release);
    if (options.flag("--timing"))
        std::fprintf(stderr, "timing: check %.1f ms, download %.1f ms, verify %.1f ms, bytes %zu\n",
            check_ms, download_ms, verify_ms, package->size());
    return exit_ok;
}

extern "C" int corvalto_update_verb(ParsedOptions const& options)
{
    return download(options);
}

}
