#include "updater/install/install.h"

#include "updater/install/bundle_identity.h"
#include "updater/install/folder_walk.h"
#include "updater/install/unpack.h"
#include "updater/install/working_area.h"
#include "updater/platform/elevated_script.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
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

enum class KeepBackup { No,
    Yes };

// After a failed replacement: when the bundle is gone but the backup is there,
// put the old bundle where the user can find it.
std::optional<std::pair<fs::path, KeepBackup>> rescue_old_bundle(platform::Platform& platform, fs::path const& bundle, fs::path const& backup)
{
    if (exists_no_follow(bundle) || !exists_no_follow(backup))
        return std::nullopt;
    std::array<std::optional<fs::path>, 2> const places { bundle.parent_path(), platform.home_dir };
    for (auto const& place : places) {
        if (!place)
            continue;
        auto const target = *place / rescue_name(bundle);
        if (!exists_no_follow(target) && platform.mover.move(backup, target))
            return std::pair { target, KeepBackup::No };
    }
    return std::pair { backup, KeepBackup::Yes };
}

// The bundle path made absolute: the elevated script runs in another
// folder, and a backup's record must name the bundle whatever the folder.
Result<fs::path> absolute_bundle_path(fs::path const& installed)
{
    std::error_code error;
    auto path = fs::absolute(installed, error);
    if (error)
        return fail_os(error.value());
    // "/Applications/Corvalto.app/" names the same bundle as without the slash.
    return path.has_filename() ? path : path.parent_path();
}

// The installed folder as found before anything is touched.
struct InstalledFolder {
    BundleIdentity identity;
    unsigned owner;
    unsigned group;
};

// Only an application folder is replaced: a shared folder that merely holds
// the program (a prefix such as /usr/local, a build tree) is never swapped
// for a package.
Result<InstalledFolder> examine_installed(fs::path const& bundle, std::optional<std::string> const& expected_bundle_id)
{
    struct stat st;
    if (::lstat(bundle.c_str(), &st) != 0)
        return fail_os(errno);
    auto const name = "`" + platform::path_text(bundle) + "`";
    if (S_ISLNK(st.st_mode))
        return fail(name + " is not an application folder: it is a symbolic link.");
    if (!S_ISDIR(st.st_mode))
        return fail(name + " is not an application folder: it is not a folder.");
    auto const folder = TRY(open_folder(AT_FDCWD, bundle.c_str()));
    if (::fstat(folder.get(), &st) != 0)
        return fail_os(errno);
    auto identity = TRY(read_bundle_identity(folder.get(), name));
    if (expected_bundle_id && identity.bundle_id != *expected_bundle_id)
        return fail(name + " is another application's folder: its Info.plist names `" + identity.bundle_id + "`, not `"
            + *expected_bundle_id + "`.");
    return InstalledFolder { .identity = std::move(identity), .owner = st.st_uid, .group = st.st_gid };
}

// The unpacked tree must be the same application, started the same way:
// otherwise the relaunch would find no program, or another one.
Result<void> check_staged(fs::path const& staging, BundleIdentity const& installed)
{
    constexpr std::string_view name = "The update package";
    auto const folder = TRY(open_folder(AT_FDCWD, staging.c_str()));
    auto const identity = TRY(read_bundle_identity(folder.get(), name));
    if (identity.bundle_id != installed.bundle_id)
        return fail(std::string(name) + " is for another application: its Info.plist names `" + identity.bundle_id
            + "`, not `" + installed.bundle_id + "`.");
    if (identity.executable != installed.executable)
        return fail(std::string(name) + " names its executable `" + identity.executable.native() + "`, not `"
            + installed.executable.native() + "`.");
    return check_executable(folder.get(), identity.executable, name);
}

}

Result<void> replace_bundle(platform::Platform& platform, platform::ElevatedMove const& move)
{
    auto replaced = platform.swapper.exchange(move.staging, move.bundle);
    if (replaced)
        return {};
    if (!needs_elevation(replaced.error().code)) {
        replaced = platform.mover.move(move.bundle, move.backup);
        if (replaced) {
            replaced = platform.mover.move(move.staging, move.bundle);
            if (replaced)
                return {};
            // The move's own failure is the one to report. When the bundle
            // cannot go back either, the caller finds it missing and the
            // backup there, and rescues it.
            (void)platform.mover.move(move.backup, move.bundle);
        }
    }
    if (needs_elevation(replaced.error().code)) {
        if (replace_elevated(platform, move))
            return {};
        return fail("Failed to move the new app into place");
    }
    return replaced;
}

fs::path rescue_name(fs::path const& bundle)
{
    auto name = bundle.stem().native() + " (previous version)";
    if (bundle.has_extension())
        name += bundle.extension().native();
    return name;
}

Result<Installed> install(std::span<uint8_t const> package, fs::path const& installed, platform::Platform& platform,
    InstallOptions const& options)
{
    auto const bundle = TRY(absolute_bundle_path(installed));
    auto const parent = bundle.parent_path();

    // Installations into one folder take turns, each finding the bundle and
    // the working directories as the one before left them. The working
    // directories go beside the bundle, where a rename can put them in its
    // place and nothing empties them at boot. What crashed installations left
    // there is cleared first, an application moved aside put back.
    std::optional<InstallLock> turn;
    Installed outcome;
    auto const take_turn = [&]() -> Result<void> {
        turn.emplace(TRY(InstallLock::acquire(parent, options.lock_wait)));
        outcome.cleanup_failures = clear_leftovers(parent, bundle);
        return {};
    };
    // A bundle missing from its place may have been moved aside by an
    // installation that crashed: it is put back before it is examined. Any
    // other folder is examined before anything is written.
    if (!exists_no_follow(bundle))
        TRY(take_turn());
    auto const folder = TRY(examine_installed(bundle, options.expected_bundle_id));
    if (!turn)
        TRY(take_turn());

    auto const placement = TRY(placement_of(bundle, FollowLink::No));
    TRY(require_same_mount(placement, parent));
    auto backup_dir = TRY(WorkingDir::create(parent, backup_prefix));
    TRY(record_origin(backup_dir, bundle));
    auto staging_dir = TRY(WorkingDir::create(parent, staging_prefix));
    auto const backup = backup_dir.path() / backup_name;
    // The new tree goes inside its working directory, which stays 0700 and
    // this user's whatever the tree becomes: the next installation knows it
    // for its own even after the swap leaves the old tree there.
    auto const staging = staging_dir.path() / bundle.filename();
    if (::mkdirat(staging_dir.fd(), bundle.filename().c_str(), 0700) != 0)
        return fail_os(errno);

    TRY(unpack_package(package, staging, options.on_entry));
    TRY(check_staged(staging, folder.identity));
    if (::chmod(staging.c_str(), 0755) != 0)
        return fail_os(errno);
    // The new tree is on disk before it takes the old one's place: a power
    // cut after the swap must not leave an application of empty files.
    if (::syncfs(staging_dir.fd()) != 0)
        return fail_os(errno);

    // A kept previous tree is handed to the installing user, who removes it
    // later without administrator rights.
    std::optional<std::pair<unsigned, unsigned>> keep_for;
    if (options.keep_previous == KeepPrevious::Yes)
        keep_for = std::pair { unsigned(::getuid()), unsigned(::getgid()) };
    auto replaced = replace_bundle(platform, { staging, bundle, backup, folder.owner, folder.group, keep_for });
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
    // The swap itself is on disk before the old tree goes. When that cannot
    // be made sure, the working directories stay for the next installation
    // to clear: a power cut could otherwise bring back a bundle whose files
    // are gone.
    auto const flushed = flush_folder(turn->folder_fd(), parent);
    if (!flushed)
        outcome.cleanup_failures.push_back(flushed.error().message);
    if (options.keep_previous == KeepPrevious::Yes) {
        // After a swap the previous tree sits at the staging path; moves (and
        // the elevated replacement) left it at the backup path already.
        // The check below tells whether this move worked: without it there
        // is no previous tree to keep, and the installed update stands alone.
        if (exists_no_follow(staging))
            (void)platform.mover.move(staging, backup);
        if (exists_no_follow(backup)) {
            backup_dir.keep();
            outcome.kept_previous = backup_dir.path();
        }
    }
    for (auto* directory : { &staging_dir, &backup_dir }) {
        if (!flushed || (directory == &backup_dir && outcome.kept_previous)) {
            directory->keep();
            continue;
        }
        if (auto removed = directory->remove(); !removed)
            outcome.cleanup_failures.push_back(removed.error().message);
    }
    return outcome;
}

}
