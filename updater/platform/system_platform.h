#pragma once

#include "updater/platform/platform.h"

#include <corvalto/error.h>
#include <filesystem>
#include <optional>

// The real services on this system.
namespace corvalto::updater::platform {

// renameat2(RENAME_EXCHANGE), the Linux form of renamex_np's swap.
class ExchangeSwapper final : public Swapper {
public:
    Result<void> exchange(std::filesystem::path const& a, std::filesystem::path const& b) override;
};

class RenameMover final : public Mover {
public:
    Result<void> move(std::filesystem::path const& from, std::filesystem::path const& to) override;
};

// /usr/bin/touch, or `touch` from PATH when that is missing.
class CommandToucher final : public Toucher {
public:
    void touch(std::filesystem::path const& path) override;
};

// Runs the replacement script as root through pkexec, with the swap helper
// program in the place of osascript. Without a helper it always fails.
class PkexecRunner final : public ElevatedRunner {
public:
    explicit PkexecRunner(std::optional<std::filesystem::path> helper)
        : m_helper(std::move(helper))
    {
    }
    bool run(ElevatedMove const& move) override;

private:
    std::optional<std::filesystem::path> m_helper;
};

class SpawnLauncher final : public Launcher {
public:
    Result<void> spawn(std::vector<std::string> const& argv) override;
    Result<CommandOutcome> run(std::vector<std::string> const& argv) override;
};

// The running executable, as the system names it (/proc/self/exe). Read it
// while the program is still in place: after the bundle is swapped it names
// the removed copy.
Result<std::filesystem::path> current_executable();

// The swap helper shipped beside the program's executable, when it is there.
std::optional<std::filesystem::path> swap_helper_beside(std::filesystem::path const& executable);

// $HOME, else the user database's entry, when known.
std::optional<std::filesystem::path> user_home_dir();

// The real services in one place, for the lifetime of one installation.
class SystemPlatform {
public:
    SystemPlatform(std::filesystem::path const& executable, MainThreadRunner& main_thread)
        : m_elevated(swap_helper_beside(executable))
        , m_main_thread(main_thread)
    {
    }

    Platform platform()
    {
        return { m_swapper, m_mover, m_toucher, m_elevated, m_main_thread, user_home_dir() };
    }

private:
    ExchangeSwapper m_swapper;
    RenameMover m_mover;
    CommandToucher m_toucher;
    PkexecRunner m_elevated;
    MainThreadRunner& m_main_thread;
};

}
