/*
 * Adapts the shell's application to the main-thread and event-loop interfaces the updater works
 * with. Posting a task and testing the thread use static calls, while an exit request needs the
 * particular application.
 */
#pragma once

#include "shell/application.h"
#include "updater/relaunch/event_loop.h"

#include <corvalto/main_thread.h>

namespace corvalto {

// The main loop as the page commands and the updater see it.
class GtkMainThreadRunner final : public MainThreadRunner {
public:
    [[nodiscard]] bool run_on_main(std::function<void()> task) override { return shell::Application::run_on_main(std::move(task)); }
};

class GtkEventLoop final : public updater::relaunch::EventLoop {
public:
    explicit GtkEventLoop(shell::Application& app)
        : m_app(app)
    {
    }
    bool is_main_thread() const override { return shell::Application::is_main_thread(); }
    bool request_exit(int code) override { return m_app.request_exit(code); }

private:
    // Not owned: the application must outlive this loop.
    shell::Application& m_app;
};

}
