#include "updater/install/install.h"

#include "updater/install/unpack.h"
#include "updater/install/working_area.h"
#include "updater/platform/elevated_script.h"

#include <array>
#include <cerrno>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

}

Result<void> replace_bundle(platform::Platform& platform, platform::ElevatedMove const& move)
{
    int error = platform.swapper.exchange(move.staging, move.bundle);
    if (error == 0)
        return {};
    if (!needs_elevation(error)) {
        error = platform.mover.move(move.bundle, move.backup);
        if (error == 0) {
            error = platform.mover.move(move.staging, move.bundle);
            if (error == 0)
                return {};
            platform.mover.move(move.backup, move.bundle);
        }
    }
    if (needs_elevation(error)) {
        if (replace_elevated(platform, move))
            return {};
        return fail("Failed to move the new app into place");
    }
    return fail_os(error);
}

fs::path rescue_name(fs::path const& bundle)
{
    auto name = bundle.stem().native() + " (previous version)";
    if (bundle.has_extension())
        name += bundle.extension().native();
    return name;
}

Result<Installed> install(std::span<uint8_t const> package, fs::path const& installed, platform::Platform& platform,
    UnpackObserver const& on_entry, KeepPrevious keep)
{
    // "/Applications/Corvalto.app/" names the same bundle as without the slash.
    auto const bundle = installed.has_filename() ? installed : installed.parent_path();
    auto parent = bundle.parent_path();
    if (parent.empty())
        parent = ".";
    // Installations into one folder take turns, each finding the bundle and
    // the working directories as the one before left them.
    auto const turn = lock_folder(parent);

    // Where the working directories go: the system temporary directory, then
    // the bundle's parent. What crashed installations left in either is
    // cleared first, an application moved aside put back.
    std::vector<fs::path> areas;
    if (platform.temp_dir)
        areas.push_back(*platform.temp_dir);
    areas.push_back(parent);
    Installed outcome { .cleanup_failures = clear_leftovers(areas, bundle) };

    auto const placement = TRY(placement_of(bundle, FollowLink::No));
    auto const area = TRY(choose_working_area(placement, areas));
    auto backup_dir = TRY(WorkingDir::create(area, backup_prefix));
    TRY(record_origin(backup_dir, bundle));
    auto staging = TRY(WorkingDir::create(area, staging_prefix));
    auto const backup = backup_dir.path() / backup_name;

    TRY(unpack_package(package, staging.path(), on_entry));
    if (::chmod(staging.path().c_str(), 0755) != 0)
        return fail_os(errno);
    // The new tree is on disk before it takes the old one's place: a power
    // cut after the swap must not leave an application of empty files.
    if (::syncfs(staging.fd()) != 0)
        return fail_os(errno);

    // A kept previous tree is handed to the installing user, who removes it
    // later without administrator rights.
    std::optional<std::pair<unsigned, unsigned>> keep_for;
    if (keep == KeepPrevious::Yes)
        keep_for = std::pair { unsigned(::getuid()), unsigned(::getgid()) };
    auto replaced = replace_bundle(platform, { staging.path(), bundle, backup, keep_for });
    if (!replaced) {
        if (auto rescued = rescue_old_bundle(platform, bundle, backup)) {
            if (rescued->second == KeepBackup::Yes)
                backup_dir.keep();
            return fail("failed to install the update and to restore the previous app, which was left at "
                + platform::path_text(rescued->first));
        }
        return std::unexpected(replaced.error());
    }
    platform.toucher.touch(bundle);
    // The swap itself is on disk before the old tree goes.
    if (turn)
        ::fsync(turn->get());
    else
        ::syncfs(staging.fd());
    if (keep == KeepPrevious::Yes) {
        // After a swap the previous tree sits at the staging path; moves (and
        // the elevated replacement) left it at the backup path already.
        if (exists_no_follow(staging.path()))
            platform.mover.move(staging.path(), backup);
        if (exists_no_follow(backup)) {
            backup_dir.keep();
            outcome.kept_previous = backup_dir.path();
        }
    }
    for (auto* directory : { &staging, &backup_dir }) {
        if (directory == &backup_dir && outcome.kept_previous)
            continue;
        if (auto removed = directory->remove(); !removed)
            outcome.cleanup_failures.push_back(removed.error().message);
    }
    return outcome;
}

}
