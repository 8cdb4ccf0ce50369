#include "updater/install/install.h"

#include "updater/install/unpack.h"
#include "updater/platform/elevated_script.h"

#include <array>
#include <cerrno>
#include <future>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <system_error>

namespace corvalto::updater::install {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(fs::path const& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Rename refusals that administrator rights overcome: EACCES when the user may
// not write the folder, EPERM when a sticky folder (or a file flag) protects
// entries the user does not own. Both read as "permission denied" here.
bool needs_elevation(int error)
{
    return error == EACCES || error == EPERM;
}

// Where the working directories go: the system temporary directory, then the
// bundle's parent; the first on the bundle's device, so that the new bundle
// can be renamed into place. A candidate that cannot be examined is passed over.
Result<fs::path> choose_working_area(fs::path const& bundle, dev_t bundle_device, platform::Platform const& platform)
{
    auto parent = bundle.parent_path();
    if (parent.empty())
        parent = ".";
    std::array<std::optional<fs::path>, 2> const candidates { platform.temp_dir, parent };
    for (auto const& candidate : candidates) {
        struct stat st;
        if (candidate && ::stat(candidate->c_str(), &st) == 0 && st.st_dev == bundle_device)
            return *candidate;
    }
    return fail("temp directory is not on the same mount point as the app");
}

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

// A new private directory `prefix` + 6 random characters inside `area`.
Result<fs::path> make_working_dir(fs::path const& area, char const* prefix)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = area / (prefix + random_suffix());
        if (::mkdir(path.c_str(), 0700) == 0)
            return path;
        if (errno != EEXIST)
            return fail_os(errno);
    }
    return fail_os(EEXIST);
}

// The replacement with administrator rights: the main thread runs it, this
// thread waits on a one-shot channel. A task dropped unrun breaks the promise,
// which reads as failure like any other.
bool replace_elevated(platform::Platform& platform, platform::ElevatedMove const& move)
{
    auto promise = std::make_shared<std::promise<bool>>();
    auto outcome = promise->get_future();
    auto& runner = platform.elevated;
    bool const delivered = platform.main_thread.run_on_main([promise = std::move(promise), &runner, move] {
        bool succeeded = false;
        try {
            succeeded = runner.run(move);
        } catch (...) {
        }
        promise->set_value(succeeded);
    });
    if (!delivered)
        return false;
    try {
        return outcome.get();
    } catch (std::future_error const&) {
        return false;
    }
}

// Puts the staging directory in the place of the bundle: an atomic swap, else
// the bundle moved aside to `backup` and the staging directory moved in (the
// bundle put back when that fails), else, when permission is denied, the same
// with administrator rights.
Result<void> replace_bundle(platform::Platform& platform, fs::path const& staging, fs::path const& bundle, fs::path const& backup)
{
    int error = platform.swapper.exchange(staging, bundle);
    if (error == 0)
        return {};
    if (!needs_elevation(error)) {
        error = platform.mover.move(bundle, backup);
        if (error == 0) {
            error = platform.mover.move(staging, bundle);
            if (error == 0)
                return {};
            platform.mover.move(backup, bundle);
        }
    }
    if (needs_elevation(error)) {
        if (replace_elevated(platform, { staging, bundle, backup }))
            return {};
        return fail("Failed to move the new app into place");
    }
    return fail_os(error);
}

enum class KeepBackup { No, Yes };

// After a failed replacement: when the bundle is gone but the backup is there,
// put the old bundle where the user can find it.
std::optional<std::pair<fs::path, KeepBackup>> rescue_old_bundle(platform::Platform& platform, fs::path const& bundle, fs::path const& backup)
{
    if (exists_no_follow(bundle) || !exists_no_follow(backup))
        return std::nullopt;
    auto parent = bundle.parent_path();
    if (parent.empty())
        parent = ".";
    std::array<std::optional<fs::path>, 2> const places { parent, platform.home_dir };
    for (auto const& place : places) {
        if (!place)
            continue;
        auto const target = *place / rescue_name(bundle);
        if (!exists_no_follow(target) && platform.mover.move(backup, target) == 0)
            return std::pair { target, KeepBackup::No };
    }
    return std::pair { backup, KeepBackup::Yes };
}

// Removes the working directories when the installation ends, whatever its outcome.
class WorkingDirs {
public:
    ~WorkingDirs()
    {
        std::error_code ignored;
        if (m_staging)
            fs::remove_all(*m_staging, ignored);
        if (m_backup && m_keep_backup == KeepBackup::No)
            fs::remove_all(*m_backup, ignored);
    }

    std::optional<fs::path> m_backup;
    std::optional<fs::path> m_staging;
    KeepBackup m_keep_backup { KeepBackup::No };
};

}

fs::path rescue_name(fs::path const& bundle)
{
    auto name = bundle.stem().native() + " (previous version)";
    if (bundle.has_extension())
        name += bundle.extension().native();
    return name;
}

Result<void> install(std::span<uint8_t const> package, fs::path const& installed, platform::Platform& platform)
{
    // "/Applications/Corvalto.app/" names the same bundle as without the slash.
    auto const bundle = installed.has_filename() ? installed : installed.parent_path();

    struct stat bundle_stat;
    if (::lstat(bundle.c_str(), &bundle_stat) != 0)
        return fail_os(errno);
    auto const area = TRY(choose_working_area(bundle, bundle_stat.st_dev, platform));

    WorkingDirs dirs;
    dirs.m_backup = TRY(make_working_dir(area, backup_prefix));
    dirs.m_staging = TRY(make_working_dir(area, staging_prefix));
    auto const& staging = *dirs.m_staging;
    auto const backup = *dirs.m_backup / "current_app";

    TRY(unpack_package(package, staging));
    if (::chmod(staging.c_str(), 0755) != 0)
        return fail_os(errno);

    auto replaced = replace_bundle(platform, staging, bundle, backup);
    if (!replaced) {
        if (auto rescued = rescue_old_bundle(platform, bundle, backup)) {
            dirs.m_keep_backup = rescued->second;
            return fail("failed to install the update and to restore the previous app, which was left at "
                + platform::path_text(rescued->first));
        }
        return replaced;
    }
    platform.toucher.touch(bundle);
    return {};
}

}
