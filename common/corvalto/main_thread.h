#pragma once

#include <functional>

namespace corvalto {

// The way work reaches the main thread: the page commands answer there, and
// the installer asks for administrator rights there.
class MainThreadRunner {
public:
    virtual ~MainThreadRunner() = default;
    // Hands `task` to the main thread. False when it cannot be delivered; the
    // task may also be dropped unrun later, so callers wait on a channel that
    // reports a task destroyed without running.
    [[nodiscard]] virtual bool run_on_main(std::function<void()> task) = 0;
};

// Runs the task on the calling thread: for programs without an event loop
// (the command-line tool), whose only thread is their main thread.
class InlineMainThreadRunner final : public MainThreadRunner {
public:
    [[nodiscard]] bool run_on_main(std::function<void()> task) override
    {
        task();
        return true;
    }
};

}
