#include "src/commands/updater_module_loader.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace corvalto;
using namespace corvalto::commands;
namespace fs = std::filesystem;

namespace {

class NoMainThread final : public MainThreadRunner {
public:
    bool run_on_main(std::function<void()>) override { return false; }
};

class NoLoop final : public updater::relaunch::EventLoop {
public:
    bool is_main_thread() const override { return false; }
    bool request_exit(int) override { return false; }
};

class UpdaterLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("corvalto-loader-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        // The update commands' log goes here, not into the user's state folder.
        ::setenv("XDG_STATE_HOME", (m_dir / "state").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The update commands of a program at `executable` whose settings list
    // no endpoint: the updater's own refusal tells that the module ran.
    std::shared_ptr<UpdateService> service(UpdaterModuleLoader& loader, fs::path executable)
    {
        return make_lazy_update_service(loader,
            { .updater_section = { { "endpoints", nlohmann::json::array() }, { "pubkey", "" } },
                .version = *updater::Version::parse("1.0.3"),
                .bundle_id = "br.com.corvalto.desktop",
                .executable = std::move(executable),
                .command_line = {},
                .main_thread = m_main_thread,
                .loop = m_loop,
                .health_deadline = {} });
    }

    fs::path m_dir;
    NoMainThread m_main_thread;
    NoLoop m_loop;
};

}

TEST_F(UpdaterLoader, WithoutTheModuleEveryUpdateCommandFailsWithWhy)
{
    UpdaterModuleLoader loader(m_dir / "corvalto");
    auto const expected = "the updater could not be loaded from " + (m_dir / "corvalto-updater.so").string()
        + ": No such file or directory";
    auto updates = service(loader, m_dir / "corvalto");
    ASSERT_FALSE(updates->check_for_update());
    EXPECT_EQ(updates->check_for_update().error().message, expected);
    EXPECT_EQ(updates->install_update().error().message, expected);
    EXPECT_EQ(loader.loaded(), nullptr);
}

TEST_F(UpdaterLoader, LoadsTheModuleOpenedAtStartEvenWhenItsFileIsReplaced)
{
    fs::copy_file(CORVALTO_UPDATER_MODULE, m_dir / "corvalto-updater.so");
    UpdaterModuleLoader loader(m_dir / "corvalto");
    EXPECT_EQ(loader.loaded(), nullptr);

    // An update puts another bundle in place after start.
    std::ofstream(m_dir / "replacement") << "not a module";
    fs::rename(m_dir / "replacement", m_dir / "corvalto-updater.so");

    auto updates = service(loader, m_dir / "corvalto");
    auto checked = updates->check_for_update();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "Updater does not have any endpoints set.");
    EXPECT_NE(loader.loaded(), nullptr);
    EXPECT_EQ(loader.load().value(), loader.loaded());
}
