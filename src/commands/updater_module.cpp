// The entry of the updater module (corvalto-updater.so): everything else in
// it is hidden.
#include "src/commands/updater_module.h"

#include "src/commands/update_service.h"
#include "updater/config/config.h"
#include "updater/platform/system_platform.h"
#include "updater/relaunch/relaunch.h"

namespace corvalto::commands {

namespace {

Result<std::shared_ptr<UpdateService>> make_update_service(UpdateServiceSetup const& setup)
{
    // A section that does not parse ends the call here, before a service exists. setup is const,
    // so its values are copied into the service, while main_thread and loop stay references to the
    // caller's objects.
    auto config = TRY(updater::parse_updater_config(setup.updater_section));
    return make_program_update_service(std::move(config), setup.version, setup.bundle_id, setup.executable, setup.command_line,
        setup.main_thread, setup.loop, setup.health_deadline);
}

void relaunch_if_requested()
{
    if (auto plan = updater::relaunch::requested_restart()) {
        updater::platform::SpawnLauncher launcher;
        updater::relaunch::relaunch(*plan, launcher);
    }
}

}

}

// The name must match updater_module_symbol, which dlsym looks up as plain text; extern "C" keeps
// it unmangled and gives this const object external linkage.
extern "C" __attribute__((visibility("default"))) corvalto::commands::UpdaterModule const corvalto_updater_module {
    .make_update_service = corvalto::commands::make_update_service,
    .relaunch_if_requested = corvalto::commands::relaunch_if_requested,
};
