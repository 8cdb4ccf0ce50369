// The program's entry point: prepares the process, builds the application
// context, builds the application, and runs the event loop; the start-up hook
// opens the main window on the start page.
#include "shell/application.h"
#include "shell/downloads.h"
#include "shell/graphics.h"
#include "shell/local_origin.h"
#include "shell/main_window.h"
#include "shell/system_opener.h"
#include "shell/web_context.h"
#include "src/app_context.h"
#include "src/commands/page_commands.h"
#include "src/commands/updater_module_loader.h"
#include "src/health_report.h"
#include "src/main_loop.h"
#include "src/navigation_guard.h"
#include "src/program_data.h"
#include "updater/platform/system_platform.h"
#include "updater/relaunch/event_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace corvalto;

namespace {

// A start-up failure: one message, then abnormal termination. No clean-up.
[[noreturn]] void fatal(std::string_view text)
{
    std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
    std::fflush(stderr);
    std::abort();
}

// Returns what the program set in its environment for itself and the
// engine alone, as it was before (for the programs it starts for the user).
std::vector<shell::EnvironmentVariable> prepare_process()
{
    // Closed standard streams are reopened on the null device, so that no
    // file the program opens later can take their numbers.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    pthread_setname_np(pthread_self(), "main");
    // The program reads no environment settings of its own, and these two
    // would open a remote inspector even with developer tools switched off.
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    // Before GTK initialises and while this is the only thread.
    return shell::switch_off_gl(shell::machine_has_gpu());
}

Result<std::unique_ptr<shell::Application>> build_application(AppContext const& context)
{
    // A broken updater section stops the program at start rather than at
    // the first update check. It was read when the program was built.
    if (auto failure = program_updater_settings_failure())
        return fail(std::string(*failure));
    auto app = TRY(shell::Application::create({
        .id = context.settings.identifier,
        .name = context.package.product_name,
        .version = context.package.version.to_string(),
    }));
    app->install_menu(shell::default_menu(context.package.product_name));
    return app;
}

// `on_shown`: once the window is on screen with its start page loaded.
shell::WindowSettings main_window_settings(AppContext const& context, std::function<void()> on_shown)
{
    return {
        .label = "main",
        .title = context.settings.product_name,
        .width = 1280,
        .height = 800,
        .min_width = 380,
        .min_height = 600,
        .background = { 4, 13, 32, 255 },
        .user_agent = user_agent(context.settings.version_text),
        .start_address = std::string(shell::start_address),
        .icon_rgba = context.window_icon,
        .icon_size = window_icon_size,
        .page_scripts = context.page_scripts,
        .on_start_page_shown = std::move(on_shown),
        .https_hosts = { context.settings.site_host },
    };
}

// Everything that must see the main window's first page attaches to its web
// view here (the page bridge and its scripts). `loop` is how an update asks
// for the restart.
void attach_page_integration(AppContext const& context, shell::Application&, updater::relaunch::EventLoop& loop,
    commands::TaskPool& update_tasks, commands::UpdaterModuleLoader& updater_module, WebKitWebView* view)
{
    static GtkMainThreadRunner main_thread;
    auto attached = commands::attach_page_commands(view,
        {
            .settings = context.settings,
            .version = context.package.version,
            .executable = context.executable,
            .command_line = context.command_line,
            // The private scheme serves the local host alone: no other of
            // its addresses is the shell's own.
            .local_origin = { std::string(shell::local_scheme), std::string(shell::local_host), {} },
            .window_label = "main",
            .main_thread = main_thread,
            .loop = loop,
            .update_tasks = update_tasks,
            .updater_module = updater_module,
            .health_deadline = program_health_deadline(),
        });
    if (!attached)
        fatal("Failed to setup app: " + attached.error().message);
}

// The main window on the start page, the navigation guard deciding every
// navigation and download. Its page starts loading before the event loop
// runs, so that the engine starts its processes while the application gets
// ready; the start-up hook then opens the window around it.
Result<std::unique_ptr<shell::MainWindow>> start_main_window(AppContext const& context, shell::Application& app,
    updater::relaunch::EventLoop& loop, NavigationGuard& guard, std::unique_ptr<shell::WebContext>& web_context,
    commands::TaskPool& update_tasks, commands::UpdaterModuleLoader& updater_module, HealthReport& health)
{
    static shell::NativeSaveChooser save_chooser;
    web_context = TRY(shell::WebContext::create(context.assets));
    shell::guard_downloads(*web_context, guard, save_chooser);
    std::function<void()> on_shown;
    if (health.has_channel())
        on_shown = [&health] { health.report_healthy(); };
    return shell::MainWindow::start(*web_context, main_window_settings(context, std::move(on_shown)), guard,
        [&](WebKitWebView* view) { attach_page_integration(context, app, loop, update_tasks, updater_module, view); });
}

}

int main(int argc, char** argv)
{
    auto const set_for_engine = prepare_process();
    // After an update, the supervisor that started this program waits to
    // hear that it came up; taken before any other thread runs.
    auto health = HealthReport::take_from_environment();
    // The context is the compiled-in settings, the embedded page and the
    // version: nothing in it needs more stack than the main thread has.
    auto built_context = build_app_context();
    if (!built_context)
        fatal(built_context.error().message);
    AppContext context = std::move(*built_context);
    context.command_line.assign(argv, argv + argc);
    context.executable = updater::platform::current_executable().value_or(std::filesystem::path {});

    // The updater's code is loaded by the first update command.
    commands::UpdaterModuleLoader updater_module(context.executable);
    // Ends next to last when main returns, once the window is gone: what
    // waits for a worker is dropped, and a running command (an installation
    // above all) finishes before the process exits.
    commands::TaskPool update_tasks(commands::update_task_limits);
    auto built = build_application(context);
    if (!built)
        fatal("erro ao abrir o Corvalto: " + built.error().message);
    auto& app = **built;

    shell::XdgOpener opener(set_for_engine);
    NavigationGuard guard(context.settings.site_host, opener);
    GtkEventLoop loop(app);
    std::unique_ptr<shell::WebContext> web_context;
    auto started = start_main_window(context, app, loop, guard, web_context, update_tasks, updater_module, health);
    if (!started)
        fatal("Failed to setup app: " + started.error().message);

    int code = app.run([&](shell::Application& running) {
        auto created = shell::MainWindow::open(running, std::move(*started));
        if (!created)
            fatal("Failed to setup app: " + created.error().message);
    });

    // When an installed update ended the loop, the new version starts now.
    if (auto const* module = updater_module.loaded())
        module->relaunch_if_requested();
    return code;
}
