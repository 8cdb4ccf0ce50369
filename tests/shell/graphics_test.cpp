#include "shell/graphics.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace corvalto::shell;
namespace fs = std::filesystem;

namespace {

TEST(Graphics, RenderNodeIsOneThisProcessMayOpen)
{
    struct Case {
        char const* name;
        std::vector<char const*> files; // empty regular files
        std::vector<char const*> dangling; // symbolic links to nothing
        bool folder, found;
    } const cases[] = {
        { "no folder", {}, {}, false, false },
        { "empty folder", {}, {}, true, false },
        { "display node only", { "card0" }, {}, true, false },
        { "render node", { "renderD128" }, {}, true, true },
        { "display and render nodes", { "card0", "card1", "renderD129" }, {}, true, true },
        { "render node that leads nowhere", { "card0" }, { "renderD128" }, true, false },
    };
    std::string pattern = (fs::temp_directory_path() / "corvalto-graphics-XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path const scratch = pattern;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const devices = scratch / c.name;
        if (c.folder)
            fs::create_directory(devices);
        for (auto const* file : c.files)
            std::ofstream(devices / file).put('\0');
        for (auto const* link : c.dangling)
            fs::create_symlink(scratch / "missing", devices / link);
        EXPECT_EQ(has_gpu_render_node(devices), c.found);
    }
    fs::remove_all(scratch);
}

TEST(Graphics, SwitchesOnlyWithoutGpuAndRestoredForOthers)
{
    auto const held = [](char const* name) -> std::optional<std::string> {
        auto const* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    std::vector<EnvironmentVariable> const test_environment {
        { "GDK_GL", "gles" },
        { "WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt },
        { "WEBKIT_WEB_RENDER_DEVICE_FILE", std::nullopt },
    };
    std::vector<EnvironmentVariable> const switched {
        { "GDK_GL", "disable" },
        { "WEBKIT_DISABLE_DMABUF_RENDERER", "1" },
        { "WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/none" },
    };
    auto const environment = [&] {
        std::vector<EnvironmentVariable> now;
        for (auto const& variable : test_environment)
            now.push_back({ variable.name, held(variable.name.c_str()) });
        return now;
    };
    auto const set = [](std::vector<EnvironmentVariable> const& variables) {
        for (auto const& [name, value] : variables) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    };
    auto const outside = environment();
    set(test_environment);

    EXPECT_TRUE(switch_off_gl(true).empty());
    EXPECT_EQ(environment(), test_environment);
    EXPECT_EQ(switch_off_gl(false), test_environment);
    EXPECT_EQ(environment(), switched);

    set(outside);
}

TEST(Graphics, RestoredEnvironment)
{
    std::vector<EnvironmentVariable> const restored {
        { "GDK_GL", "gles" },
        { "WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt },
    };
    struct Case {
        char const* name;
        std::vector<std::string> environment, expected;
    } const cases[] = {
        { "both set by the program",
            { "PATH=/bin", "GDK_GL=disable", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "HOME=/h" },
            { "PATH=/bin", "HOME=/h", "GDK_GL=gles" } },
        { "neither set", { "PATH=/bin" }, { "PATH=/bin", "GDK_GL=gles" } },
        { "names that only begin alike stay",
            { "GDK_GL_EXTRA=1", "GDK_GLX=1", "WEBKIT_DISABLE_DMABUF_RENDERER_X=2", "GDK_GL=" },
            { "GDK_GL_EXTRA=1", "GDK_GLX=1", "WEBKIT_DISABLE_DMABUF_RENDERER_X=2", "GDK_GL=gles" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restored_environment(c.environment, restored), c.expected);
    }
    EXPECT_EQ(restored_environment({ "A=1" }, {}), std::vector<std::string> { "A=1" });
}

}
