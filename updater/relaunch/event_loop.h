#pragma once

namespace corvalto::updater::relaunch {

// The exit code a restart asks the event loop to end with (INT32_MAX).
inline constexpr int restart_exit_code = 2147483647;

// The shell's event loop, as the restart sees it.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    virtual bool is_main_thread() const = 0;
    // Asks the loop to end with `code`; false when it cannot be asked.
    virtual bool request_exit(int code) = 0;
    // The shell's own clean-up before the process ends.
    virtual void clean_up() { }
};

}
