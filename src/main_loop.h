#pragma once

#include "shell/application.h"
#include "updater/platform/platform.h"
#include "updater/relaunch/event_loop.h"

namespace corvalto {

// The updater's views of the main loop.
class GtkMainThreadRunner final : public updater::platform::MainThreadRunner {
public:
    bool run_on_main(std::function<void()> task) override { return shell::Application::run_on_main(std::move(task)); }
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
    shell::Application& m_app;
};

}
