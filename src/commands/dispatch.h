#pragma once

#include "shell/bridge/invoke.h"
#include "src/commands/task_pool.h"

#include <corvalto/error.h>
#include <corvalto/main_thread.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvalto::commands {

inline constexpr std::string_view versao_app = "versao_app";
inline constexpr std::string_view verificar_atualizacao = "verificar_atualizacao";
inline constexpr std::string_view instalar_atualizacao = "instalar_atualizacao";

enum class InstallOutcome {
    NothingNewer, // answered with null
    Restarting, // installed; the program is ending, the call gets no answer
};

// The self-updater work behind the two update commands. Synchronous and
// blocking: it runs on the task's own thread, never the main thread. Each
// call builds its own updater and keeps nothing afterwards.
class UpdateService {
public:
    virtual ~UpdateService() = default;
    // The newer release's version text, or none when there is none.
    virtual Result<std::optional<std::string>> check_for_update() = 0;
    // Check, download and verify, install, restart.
    virtual Result<InstallOutcome> install_update() = 0;
};

// The answer to `instalar_atualizacao` while an installation runs.
inline constexpr std::string_view installation_running_text = "An update is already being installed";

// The threads the update commands run on, and how many calls may wait for one.
inline constexpr TaskPool::Limits update_task_limits { .workers = 3, .waiting = 32 };

// Runs `task` on a worker (a TaskPool's submit). Returns an error, and drops
// the task unrun, when it cannot.
using TaskRunner = std::function<Result<void>(std::function<void()> task)>;

// The program's dispatch function: exact names, `versao_app` answered at
// once, the update commands as tasks on `tasks` whose answers hop back to
// the main thread. One installation at a time: another call while one runs
// is refused at once and starts nothing, and so is every one after an
// installation that succeeded, until the program has exited.
class CommandDispatcher final : public shell::bridge::Dispatcher {
public:
    CommandDispatcher(std::string version_text, std::shared_ptr<UpdateService> updates,
        MainThreadRunner& main_thread, TaskRunner tasks);

    shell::bridge::Dispatch dispatch(shell::bridge::Invocation invocation) override;

private:
    // A task's answer: a JSON value, or none when the call ends unanswered
    // (the program restarts).
    using Answer = std::optional<nlohmann::json>;
    // Runs `work` as a task and hands its answer to the main thread: the one
    // way answers leave a task. The main-thread runner outlives every task
    // (it lives as long as the program).
    void start_task(std::shared_ptr<shell::bridge::Responder> responder, std::function<Result<Answer>()> work);

    std::string m_version_text;
    std::shared_ptr<UpdateService> m_updates;
    MainThreadRunner& m_main_thread;
    TaskRunner m_tasks;
    OneAtATime m_installation;
};

}
