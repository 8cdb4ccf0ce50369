// corvalto-supervisor --bundle B --program P --kept K --from V --to V --deadline-ms N -- ARGS...
//
// Started by the program that installed an update, instead of the new
// version: starts P with ARGS, waits for its health report, and puts the
// previous version (K/current_app) back in B's place when none comes. It
// leaves the session of the program that started it, which is ending.
// Each step is said on the standard error and logged in the update log.
// Exit status: 0 when the new
// version started or the previous one is back, 1 when neither, 2 on a
// command line it does not understand.
#include "updater/log/update_log.h"
#include "updater/platform/system_platform.h"
#include "updater/supervise/failed_release.h"
#include "updater/supervise/health.h"
#include "updater/supervise/supervisor.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace corvalto::updater;

namespace {

void say(supervise::SupervisorEvent const& event)
{
    std::fprintf(stderr, "corvalto-supervisor: %s %s -> %s (%lld ms): %s %s\n", event.step.c_str(),
        event.from_version.c_str(), event.to_version.c_str(), static_cast<long long>(event.duration.count()),
        event.succeeded ? "ok:" : "failed:", event.outcome.c_str());
    std::fflush(stderr);
}

log::Event log_event(supervise::SupervisorEvent const& event)
{
    return { .step = event.step == "rollback" ? log::Step::Rollback : log::Step::Health,
        .from = event.from_version,
        .to = event.to_version,
        .duration = event.duration,
        .failure = event.succeeded ? std::nullopt : std::optional(event.outcome) };
}

}

int main(int argc, char** argv)
{
    ::setsid();
    // A closed standard error must not end a rollback half way.
    std::signal(SIGPIPE, SIG_IGN);
    ::unsetenv(supervise::health_fd_variable);
    std::vector<std::string> const arguments(argv, argv + argc);
    auto const start = supervise::parse_supervisor_command(arguments);
    if (!start) {
        std::fprintf(stderr, "corvalto-supervisor: %s\n", start.error().message.c_str());
        return 2;
    }
    // The administrator path finds the swap helper beside this executable.
    corvalto::InlineMainThreadRunner main_thread;
    platform::SystemPlatform system(platform::current_executable().value_or(std::filesystem::path {}), main_thread);
    auto services_platform = system.platform();
    platform::SpawnLauncher launcher;
    supervise::SupervisorServices services { services_platform, launcher, log::user_state_folder() };
    log::UpdateLog update_log(log::user_log_path());
    return supervise::supervise(*start, services, [&update_log](supervise::SupervisorEvent const& event) {
        say(event);
        update_log.record(log_event(event));
    });
}
