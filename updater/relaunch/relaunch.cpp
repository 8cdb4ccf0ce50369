/*
 * Works out how to start the program again, starts it and ends this process, whichever thread
 * asks. A plan from plan_relaunch goes to restart, which on the main thread cleans up and
 * relaunches at once. From another thread it stores the plan, asks the loop to exit and parks,
 * leaving the main thread to pick the plan up through requested_restart; if the loop cannot be
 * asked, the calling thread relaunches itself. restart_state guards restart_plan, which may be
 * read only once the state is Requested.
 */
#include "updater/relaunch/relaunch.h"

#include <atomic>
#include <corvalto/file.h>
#include <cstdio>
#include <plist/plist.h>
#include <unistd.h>

namespace corvalto::updater::relaunch {

namespace fs = std::filesystem;

namespace {

// Written once by the first restart, read by the main thread after the loop.
enum RestartState { NotRequested,
    // The plan is being copied: requested_restart still gives nothing, as restart_plan may be half
    // written.
    Recording,
    Requested };
std::atomic<int> restart_state { NotRequested };
RelaunchPlan restart_plan;

void record_restart(RelaunchPlan const& plan)
{
    int expected = NotRequested;
    // Only the caller that moves the state on from NotRequested writes the plan, so a later
    // request leaves the first plan untouched.
    if (restart_state.compare_exchange_strong(expected, Recording)) {
        restart_plan = plan;
        // Pairs with the acquire load in requested_restart: a thread that sees Requested also sees
        // the whole plan.
        restart_state.store(Requested, std::memory_order_release);
    }
}

[[noreturn]] void park_forever()
{
    // pause() returns after a signal handler has run, hence the loop.
    for (;;)
        ::pause();
}

std::vector<std::string> with_arguments(std::string first, std::vector<std::string> const& arguments)
{
    std::vector<std::string> argv { std::move(first) };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

}

RelaunchPlan plan_relaunch(std::optional<fs::path> const& executable, std::span<std::string const> argv)
{
    RelaunchPlan plan;
    if (!executable || executable->empty())
        return plan;
    if (!argv.empty())
        plan.arguments.assign(argv.begin() + 1, argv.end());
    auto const directory = executable->parent_path();
    auto const contents = directory.parent_path();
    // Only these two folder names decide: /Applications/A.app/Contents/MacOS/a gives the bundle
    // /Applications/A.app, while /opt/a/a is started directly.
    if (directory.filename() == "MacOS" && contents.filename() == "Contents") {
        auto const bundle = contents.parent_path();
        plan.kind = RelaunchPlan::Kind::Bundle;
        plan.open_command = { "/usr/bin/open", "-n", bundle.native(), "--args" };
        plan.open_command.insert(plan.open_command.end(), plan.arguments.begin(), plan.arguments.end());
        plan.info_plist = contents / "Info.plist";
        plan.macos_dir = directory;
        return plan;
    }
    plan.kind = RelaunchPlan::Kind::Direct;
    plan.executable = *executable;
    return plan;
}

std::optional<std::string> bundle_executable(fs::path const& info_plist)
{
    // The size an installation accepts for the identity file (64 KiB), and
    // one byte more to tell a longer file.
    constexpr size_t max_bytes = 64 * 1024;
    auto const data = read_file(info_plist, max_bytes + 1);
    if (!data || data->empty() || data->size() > max_bytes)
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data->data(), uint32_t(data->size()), &root);
    if (!root)
        return std::nullopt;
    std::optional<std::string> name;
    // Another root type, a missing key or a value that is not text leaves the name empty and still
    // reaches plist_free.
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t item = plist_dict_get_item(root, "CFBundleExecutable");
        if (item && plist_get_node_type(item) == PLIST_STRING) {
            uint64_t length = 0;
            // The text belongs to the tree, so it is copied before the tree is freed.
            if (char const* text = plist_get_string_ptr(item, &length))
                name = std::string(text, length);
        }
    }
    plist_free(root);
    return name;
}

Result<void> launch(RelaunchPlan const& plan, platform::Launcher& launcher)
{
    if (!plan.supervisor.empty()) {
        auto const supervised = launcher.spawn(plan.supervisor);
        if (supervised)
            return {};
        std::fprintf(stderr, "The update's supervisor could not be started: %s\n", supervised.error().message.c_str());
    }
    Result<void> spawned = fail(unknown_executable_message);
    switch (plan.kind) {
    case RelaunchPlan::Kind::Nothing:
        return fail(unknown_executable_message);
    case RelaunchPlan::Kind::Bundle: {
        // An `open` that could not be started fails like one that refused:
        // the bundle's executable is started instead.
        if (auto const opened = launcher.run(plan.open_command); opened && opened->exit_status == 0)
            return {};
        // Read at launch rather than in plan_relaunch, so the name comes from the Info.plist now
        // on disk, which may differ from the running executable's.
        auto name = bundle_executable(plan.info_plist);
        if (!name)
            return fail(not_started_message);
        spawned = launcher.spawn(with_arguments((plan.macos_dir / *name).native(), plan.arguments));
        break;
    }
    case RelaunchPlan::Kind::Direct:
        spawned = launcher.spawn(with_arguments(plan.executable.native(), plan.arguments));
        break;
    }
    if (!spawned)
        return fail(std::string(not_started_message) + " " + spawned.error().message);
    return {};
}

void relaunch(RelaunchPlan const& plan, platform::Launcher& launcher)
{
    auto const launched = launch(plan, launcher);
    if (plan.on_launched)
        plan.on_launched(launched);
    // The update is installed but nothing runs it: whoever started this
    // program must not take the exit for a successful restart.
    if (!launched)
        std::fprintf(stderr, "%s\n", launched.error().message.c_str());
    // Straight out: other threads (the parked worker, the web engine's) may
    // still run, and nothing of this process is needed any more.
    std::fflush(nullptr);
    ::_exit(launched ? 0 : 1);
}

RestartPath request_restart(EventLoop& loop, RelaunchPlan const& plan)
{
    // The main thread must not park, or the loop it runs could never end.
    if (loop.is_main_thread())
        return RestartPath::Here;
    // Stored before the loop is asked to exit, since the main thread may look for the plan as soon
    // as the loop ends.
    record_restart(plan);
    return loop.request_exit(restart_exit_code) ? RestartPath::ThroughLoop : RestartPath::Here;
}

void restart(EventLoop& loop, RelaunchPlan const& plan, platform::Launcher& launcher)
{
    if (request_restart(loop, plan) == RestartPath::ThroughLoop)
        park_forever();
    // Has to come first: relaunch leaves through _exit, which runs no destructors or atexit
    // handlers.
    loop.clean_up();
    relaunch(plan, launcher);
}

std::optional<RelaunchPlan> requested_restart()
{
    if (restart_state.load(std::memory_order_acquire) != Requested)
        return std::nullopt;
    return restart_plan;
}

}
