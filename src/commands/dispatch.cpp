#include "src/commands/dispatch.h"

namespace corvalto::commands {

namespace {

// A JSON string, or null when there is no value.
nlohmann::json text_or_null(std::optional<std::string> const& text)
{
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}

CommandDispatcher::CommandDispatcher(std::string version_text, std::shared_ptr<UpdateService> updates,
    MainThreadRunner& main_thread, TaskRunner tasks)
    : m_version_text(std::move(version_text))
    , m_updates(std::move(updates))
    , m_main_thread(main_thread)
    , m_tasks(std::move(tasks))
{
}

shell::bridge::Dispatch CommandDispatcher::dispatch(shell::bridge::Invocation invocation)
{
    // Names compare byte for byte: no trimming, no case folding, no prefixes.
    std::string_view name = invocation.command;
    if (name == versao_app) {
        invocation.responder->respond(nlohmann::json(m_version_text));
        return shell::bridge::Dispatch::Taken;
    }
    if (name == verificar_atualizacao) {
        start_task(std::move(invocation.responder), [updates = m_updates]() -> Result<Answer> {
            return Answer { text_or_null(TRY(updates->check_for_update())) };
        });
        return shell::bridge::Dispatch::Taken;
    }
    if (name == instalar_atualizacao) {
        auto claim = std::make_shared<std::optional<OneAtATime::Claim>>(m_installation.try_claim());
        if (!*claim) {
            invocation.responder->reject(nlohmann::json(installation_running_text));
            return shell::bridge::Dispatch::Taken;
        }
        start_task(std::move(invocation.responder), [updates = m_updates, claim]() -> Result<Answer> {
            auto outcome = updates->install_update();
            // Installed: the program ends under the page, which gets no
            // answer, and no other installation starts before it has.
            if (outcome && *outcome == InstallOutcome::Restarting) {
                (*claim)->keep();
                return Answer {};
            }
            // Released before the answer leaves, so that the page may start
            // another installation as soon as it has it.
            claim->reset();
            if (!outcome)
                return std::unexpected(std::move(outcome).error());
            return Answer { nlohmann::json(nullptr) };
        });
        return shell::bridge::Dispatch::Taken;
    }
    return shell::bridge::Dispatch::NotTaken;
}

void CommandDispatcher::start_task(std::shared_ptr<shell::bridge::Responder> responder, std::function<Result<Answer>()> work)
{
    auto& main_thread = m_main_thread;
    auto started = m_tasks([responder, work = std::move(work), &main_thread]() {
        auto outcome = work();
        if (outcome && !*outcome)
            return;
        // Undeliverable only when the main loop is gone, and the page that
        // would take the answer with it: there is no one left to tell.
        (void)main_thread.run_on_main([responder, outcome = std::move(outcome)]() mutable {
            if (outcome)
                responder->respond(std::move(**outcome));
            else
                responder->reject(nlohmann::json(outcome.error().message));
        });
    });
    // A task that cannot start (the queue is full, no thread) still gets
    // its one answer.
    if (!started)
        responder->reject(nlohmann::json(started.error().message));
}

}
