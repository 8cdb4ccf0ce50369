#include "src/commands/dispatch.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace corvalto;
using namespace corvalto::commands;
using shell::bridge::Dispatch;

namespace {

struct Answer {
    enum class Kind { Resolved,
        Rejected } kind;
    nlohmann::json value;
    std::thread::id thread;
};

class RecordingResponder final : public shell::bridge::Responder {
public:
    void respond(nlohmann::json value) override { record(Answer::Kind::Resolved, std::move(value)); }
    void reject(nlohmann::json value) override { record(Answer::Kind::Rejected, std::move(value)); }

    std::vector<Answer> answers() const
    {
        std::lock_guard guard(m_lock);
        return m_answers;
    }

private:
    void record(Answer::Kind kind, nlohmann::json value)
    {
        std::lock_guard guard(m_lock);
        m_answers.push_back({ kind, std::move(value), std::this_thread::get_id() });
    }

    mutable std::mutex m_lock;
    std::vector<Answer> m_answers;
};

// Stands for the GTK main loop: tasks queue up until the test thread, the
// "main thread" here, runs them.
class QueueMainThread final : public MainThreadRunner {
public:
    bool run_on_main(std::function<void()> task) override
    {
        {
            std::lock_guard guard(m_lock);
            m_tasks.push_back(std::move(task));
        }
        m_ready.notify_all();
        return true;
    }

    // Runs queued tasks on the calling thread until `count` have run.
    bool drain(std::size_t count)
    {
        for (std::size_t done = 0; done < count; ++done) {
            std::unique_lock guard(m_lock);
            if (!m_ready.wait_for(guard, std::chrono::seconds(10), [&] { return !m_tasks.empty(); }))
                return false;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            guard.unlock();
            task();
        }
        return true;
    }

    std::size_t pending()
    {
        std::lock_guard guard(m_lock);
        return m_tasks.size();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_tasks;
};

class FakeUpdates final : public UpdateService {
public:
    Result<std::optional<std::string>> check_outcome = std::optional<std::string>();
    Result<InstallOutcome> install_outcome = InstallOutcome::NothingNewer;
    std::shared_future<void> gate = make_ready();

    Result<std::optional<std::string>> check_for_update() override
    {
        note_thread();
        gate.wait();
        return check_outcome;
    }
    Result<InstallOutcome> install_update() override
    {
        note_thread();
        gate.wait();
        return install_outcome;
    }

    std::vector<std::thread::id> threads()
    {
        std::lock_guard guard(m_lock);
        return m_threads;
    }

private:
    static std::shared_future<void> make_ready()
    {
        std::promise<void> p;
        p.set_value();
        return p.get_future().share();
    }
    void note_thread()
    {
        std::lock_guard guard(m_lock);
        m_threads.push_back(std::this_thread::get_id());
    }

    std::mutex m_lock;
    std::vector<std::thread::id> m_threads;
};

struct Fixture {
    QueueMainThread main_thread;
    std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>();
    TaskPool pool { update_task_limits };
    CommandDispatcher dispatcher { "1.0.3", updates, main_thread,
        [this](std::function<void()> task) { return pool.submit(std::move(task)); } };

    std::pair<Dispatch, std::shared_ptr<RecordingResponder>> call(std::string name,
        nlohmann::json args = nlohmann::json::object())
    {
        auto responder = std::make_shared<RecordingResponder>();
        auto taken = dispatcher.dispatch({ std::move(name), std::move(args), responder, {} });
        return { taken, responder };
    }
};

}

TEST(Dispatch, VersaoAppAnswersAtOnceWithTheVersionAsAJsonString)
{
    Fixture f;
    for (auto args : { nlohmann::json::object(), nlohmann::json { { "unknown", 1 }, { "x", { 1, 2 } } },
             nlohmann::json(nullptr) }) {
        SCOPED_TRACE(args.dump());
        auto [taken, responder] = f.call("versao_app", args);
        EXPECT_EQ(taken, Dispatch::Taken);
        auto answers = responder->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].kind, Answer::Kind::Resolved);
        EXPECT_EQ(answers[0].value.dump(), "\"1.0.3\"");
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(f.main_thread.pending(), 0u);
    EXPECT_TRUE(f.updates->threads().empty());
}

TEST(Dispatch, TakesOnlyTheExactNames)
{
    Fixture f;
    for (auto name : { "Versao_app", "versao_app ", " versao_app", "versao", "versao_app\n", "VERIFICAR_ATUALIZACAO",
             "instalar-atualizacao", "", "plugin:window|start_dragging" }) {
        SCOPED_TRACE(name);
        auto [taken, responder] = f.call(name);
        EXPECT_EQ(taken, Dispatch::NotTaken);
        EXPECT_TRUE(responder->answers().empty());
    }
    EXPECT_TRUE(f.updates->threads().empty());
    EXPECT_EQ(shell::bridge::not_found_text("versao"), "Command versao not found");
}

TEST(Dispatch, UpdateCommandsRunOffTheMainThreadAndAnswerOnIt)
{
    struct Case {
        char const* command;
        std::function<void(FakeUpdates&)> arrange;
        Answer::Kind kind;
        std::string json;
    };
    Case const cases[] = {
        { "verificar_atualizacao", [](FakeUpdates& u) { u.check_outcome = std::optional<std::string>(); },
            Answer::Kind::Resolved, "null" },
        { "verificar_atualizacao", [](FakeUpdates& u) { u.check_outcome = std::optional<std::string>("1.0.4"); },
            Answer::Kind::Resolved, "\"1.0.4\"" },
        { "verificar_atualizacao",
            [](FakeUpdates& u) { u.check_outcome = fail("Could not fetch a valid release JSON from the remote"); },
            Answer::Kind::Rejected, "\"Could not fetch a valid release JSON from the remote\"" },
        { "instalar_atualizacao", [](FakeUpdates& u) { u.install_outcome = InstallOutcome::NothingNewer; },
            Answer::Kind::Resolved, "null" },
        { "instalar_atualizacao",
            [](FakeUpdates& u) { u.install_outcome = fail("`Download request failed with status: 404 Not Found`"); },
            Answer::Kind::Rejected, "\"`Download request failed with status: 404 Not Found`\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " -> " + c.json);
        Fixture f;
        c.arrange(*f.updates);
        // The task waits until released, so dispatch must return first.
        std::promise<void> release;
        f.updates->gate = release.get_future().share();
        auto [taken, responder] = f.call(c.command);
        EXPECT_EQ(taken, Dispatch::Taken);
        EXPECT_TRUE(responder->answers().empty());
        release.set_value();

        ASSERT_TRUE(f.main_thread.drain(1));
        auto answers = responder->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].kind, c.kind);
        EXPECT_EQ(answers[0].value.dump(), c.json);
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id());
        auto threads = f.updates->threads();
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_NE(threads[0], std::this_thread::get_id());
    }
}

TEST(Dispatch, OverlappingChecksEachGetTheirOwnAnswer)
{
    Fixture f;
    f.updates->check_outcome = std::optional<std::string>("1.0.4");
    std::vector<std::shared_ptr<RecordingResponder>> responders;
    for (int i = 0; i < 4; ++i)
        responders.push_back(f.call("verificar_atualizacao").second);
    ASSERT_TRUE(f.main_thread.drain(4));
    for (auto const& responder : responders) {
        auto answers = responder->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].value, "1.0.4");
    }
}

TEST(Dispatch, SuccessfulInstallationLeavesTheCallUnanswered)
{
    Fixture f;
    f.updates->install_outcome = InstallOutcome::Restarting;
    auto [taken, responder] = f.call("instalar_atualizacao");
    EXPECT_EQ(taken, Dispatch::Taken);
    // The task ends without handing anything to the main thread.
    for (int i = 0; i < 200 && f.updates->threads().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f.main_thread.pending(), 0u);
    EXPECT_TRUE(responder->answers().empty());

    // The program is ending: no other installation starts before it has.
    f.updates->install_outcome = InstallOutcome::NothingNewer;
    auto again = f.call("instalar_atualizacao").second->answers();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].value, "An update is already being installed");
    EXPECT_EQ(f.updates->threads().size(), 1u);
}

TEST(Dispatch, NoThreadForTheTaskStillAnswers)
{
    QueueMainThread main_thread;
    CommandDispatcher dispatcher("1.0.3", std::make_shared<FakeUpdates>(), main_thread,
        [](std::function<void()>) -> Result<void> { return fail_os(EAGAIN); });
    for (auto command : { "verificar_atualizacao", "instalar_atualizacao" }) {
        auto responder = std::make_shared<RecordingResponder>();
        EXPECT_EQ(dispatcher.dispatch({ command, {}, responder, {} }), Dispatch::Taken);
        auto answers = responder->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].kind, Answer::Kind::Rejected);
        EXPECT_EQ(answers[0].value, os_error_text(EAGAIN));
    }
}

TEST(Dispatch, OneInstallationAtATime)
{
    Fixture f;
    std::promise<void> release;
    f.updates->gate = release.get_future().share();
    f.updates->install_outcome = fail("`Download request failed with status: 404 Not Found`");
    auto running = f.call("instalar_atualizacao").second;

    // More installations while it runs are refused at once and start nothing.
    for (int i = 0; i < 3; ++i) {
        auto [taken, refused] = f.call("instalar_atualizacao");
        EXPECT_EQ(taken, Dispatch::Taken);
        auto answers = refused->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].kind, Answer::Kind::Rejected);
        EXPECT_EQ(answers[0].value, "An update is already being installed");
        EXPECT_EQ(answers[0].thread, std::this_thread::get_id());
    }
    // A check is not an installation: it runs beside it.
    auto check = f.call("verificar_atualizacao").second;
    release.set_value();
    ASSERT_TRUE(f.main_thread.drain(2));
    EXPECT_EQ(f.updates->threads().size(), 2u);
    ASSERT_EQ(running->answers().size(), 1u);
    EXPECT_EQ(running->answers()[0].value, "`Download request failed with status: 404 Not Found`");
    ASSERT_EQ(check->answers().size(), 1u);
    EXPECT_EQ(check->answers()[0].value, nullptr);

    // Once it has answered, the next installation runs.
    for (auto outcome : { Result<InstallOutcome>(fail("The signature verification failed")),
             Result<InstallOutcome>(InstallOutcome::NothingNewer) }) {
        f.updates->install_outcome = outcome;
        auto again = f.call("instalar_atualizacao").second;
        ASSERT_TRUE(f.main_thread.drain(1));
        auto answers = again->answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].value, outcome ? nlohmann::json(nullptr) : nlohmann::json(outcome.error().message));
    }
    EXPECT_EQ(f.updates->threads().size(), 4u);
}

TEST(Dispatch, ChecksBeyondTheWorkersAndTheQueueAreRefused)
{
    Fixture f;
    std::promise<void> release;
    f.updates->gate = release.get_future().share();
    std::vector<std::shared_ptr<RecordingResponder>> accepted;
    auto const workers = update_task_limits.workers;
    for (std::size_t i = 0; i < workers; ++i)
        accepted.push_back(f.call("verificar_atualizacao").second);
    for (int i = 0; i < 1000 && f.updates->threads().size() < workers; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(f.updates->threads().size(), workers) << "every worker holds a check";

    for (std::size_t i = 0; i < update_task_limits.waiting; ++i)
        accepted.push_back(f.call("verificar_atualizacao").second);
    for (auto command : { "verificar_atualizacao", "instalar_atualizacao", "verificar_atualizacao" }) {
        SCOPED_TRACE(command);
        auto refused = f.call(command).second->answers();
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].kind, Answer::Kind::Rejected);
        EXPECT_EQ(refused[0].value, "Too many update requests are waiting; try again later");
    }
    // The refused installation released its turn: one runs once there is room.
    release.set_value();
    ASSERT_TRUE(f.main_thread.drain(accepted.size()));
    for (auto const& responder : accepted)
        EXPECT_EQ(responder->answers().size(), 1u);
    auto installation = f.call("instalar_atualizacao").second;
    ASSERT_TRUE(f.main_thread.drain(1));
    ASSERT_EQ(installation->answers().size(), 1u);
    EXPECT_EQ(installation->answers()[0].value, nullptr);
    EXPECT_EQ(f.pool.threads(), workers);
}
