#include "updater/platform/system_platform.h"

#include "updater/platform/elevated_script.h"
#include "updater/platform/process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvalto::updater::platform {

Result<void> ExchangeSwapper::exchange(std::filesystem::path const& a, std::filesystem::path const& b)
{
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return fail_os(errno);
    return {};
}

Result<void> RenameMover::move(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return fail_os(errno);
    return {};
}

void CommandToucher::touch(std::filesystem::path const& path)
{
    // Only tells the system the folder changed; the bundle is in place
    // whether or not it ran.
    if (access("/usr/bin/touch", X_OK) == 0)
        (void)run_command({ "/usr/bin/touch", path.native() }, PathSearch::No, CaptureOutput::No);
    else
        (void)run_command({ "touch", path.native() }, PathSearch::Yes, CaptureOutput::No);
}

bool PkexecRunner::run(ElevatedMove const& move)
{
    if (!m_helper)
        return false;
    auto const outcome = run_command(pkexec_command(*m_helper, move), PathSearch::No, CaptureOutput::Yes);
    return outcome && outcome->exit_status == 0;
}

Result<void> SpawnLauncher::spawn(std::vector<std::string> const& argv)
{
    return spawn_command(argv, PathSearch::No);
}

Result<CommandOutcome> SpawnLauncher::run(std::vector<std::string> const& argv)
{
    return run_command(argv, PathSearch::No, CaptureOutput::Yes);
}

Result<std::filesystem::path> current_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail_os(error.value());
    return path;
}

std::optional<std::filesystem::path> swap_helper_beside(std::filesystem::path const& executable)
{
    auto helper = executable.parent_path() / "corvalto-swap";
    struct stat st;
    if (stat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return helper;
}

std::optional<std::filesystem::path> user_home_dir()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

}
