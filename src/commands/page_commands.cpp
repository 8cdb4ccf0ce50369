#include "src/commands/page_commands.h"

namespace corvalto::commands {

namespace {

struct PageCommands {
    shell::policy::AccessPolicy policy;
    CommandDispatcher dispatcher;
};

// A build the system's package manager installs: the manager owns the
// program's files and brings its updates. The check reports as usual; the
// installation is refused before anything is loaded, asked or downloaded.
class PackageManagedUpdateService final : public UpdateService {
public:
    explicit PackageManagedUpdateService(std::shared_ptr<UpdateService> updates)
        : m_updates(std::move(updates))
    {
    }

    Result<std::optional<std::string>> check_for_update() override { return m_updates->check_for_update(); }
    Result<InstallOutcome> install_update() override { return fail(std::string(package_managed_install_text)); }

private:
    std::shared_ptr<UpdateService> m_updates;
};

}

Result<void> attach_page_commands(WebKitWebView* view, PageCommandsSetup setup)
{
    auto policy = TRY(shell::policy::AccessPolicy::compiled(std::move(setup.local_origin)));
    auto version_text = setup.version.to_string();
    auto updates = make_lazy_update_service(setup.updater_module,
        { .updater_section = setup.settings.updater_section,
            .version = std::move(setup.version),
            .bundle_id = setup.settings.identifier,
            .executable = std::move(setup.executable),
            .command_line = std::move(setup.command_line),
            .main_thread = setup.main_thread,
            .loop = setup.loop,
            .health_deadline = setup.health_deadline });
    if (setup.settings.package_managed)
        updates = std::make_shared<PackageManagedUpdateService>(std::move(updates));
    // Kept for the program's life: the web view may call until the very end.
    auto* commands = new PageCommands { std::move(policy),
        CommandDispatcher(std::move(version_text), std::move(updates), setup.main_thread,
            [&tasks = setup.update_tasks](std::function<void()> task) { return tasks.submit(std::move(task)); }) };
    TRY(shell::bridge::PageBridge::attach(view, std::move(setup.window_label), commands->policy, commands->dispatcher));
    return {};
}

}
