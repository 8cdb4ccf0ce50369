#include "src/commands/page_commands.h"

#include "src/commands/program_updates.h"
#include "updater/config/config.h"

namespace corvalto::commands {

namespace {

struct PageCommands {
    shell::policy::AccessPolicy policy;
    CommandDispatcher dispatcher;
};

}

Result<void> attach_page_commands(WebKitWebView* view, PageCommandsSetup setup)
{
    auto policy = TRY(shell::policy::AccessPolicy::compiled(std::move(setup.local_origin)));
    auto config = TRY(updater::parse_updater_config(setup.settings.updater_section));
    auto version_text = setup.version.to_string();
    auto updates = make_program_update_service(std::move(config), std::move(setup.version), std::move(setup.executable), std::move(setup.command_line),
        setup.main_thread, setup.loop);
    // Kept for the program's life: the web view may call until the very end.
    auto* commands = new PageCommands { std::move(policy),
        CommandDispatcher(std::move(version_text), std::move(updates), setup.main_thread,
            [&tasks = setup.update_tasks](std::function<void()> task) { return tasks.submit(std::move(task)); }) };
    TRY(shell::bridge::PageBridge::attach(view, std::move(setup.window_label), commands->policy, commands->dispatcher));
    return {};
}

}
