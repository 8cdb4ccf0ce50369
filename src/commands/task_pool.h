#pragma once

#include <atomic>
#include <corvalto/error.h>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

struct _GThreadPool;

namespace corvalto::commands {

// The answer to a task that finds the queue full.
inline constexpr std::string_view queue_full_text = "Too many update requests are waiting; try again later";

// A fixed number of worker threads (a GLib thread pool of its own, started
// with the first task) and a bounded queue of tasks waiting for one.
// Destroying the pool drops the tasks still waiting, then waits for the
// running ones.
class TaskPool {
public:
    struct Limits {
        std::size_t workers;
        std::size_t waiting; // tasks queued beyond those running
    };

    explicit TaskPool(Limits);
    ~TaskPool();
    TaskPool(TaskPool const&) = delete;
    TaskPool& operator=(TaskPool const&) = delete;

    // Queues `task` for the next free worker. Fails with queue_full_text
    // when `waiting` tasks already wait, or with the system's error when no
    // worker could be started; the task is then dropped unrun.
    Result<void> submit(std::function<void()> task);

    // Worker threads running: none before the first task.
    std::size_t threads() const;

private:
    // The workers' function: runs the task that has waited longest, unless
    // the destructor dropped it.
    static void run_next(void* pool, void* unused);

    Limits m_limits;
    mutable std::mutex m_lock;
    _GThreadPool* m_workers { nullptr };
    // GLib's queue holds one mark per task; the tasks wait here, where the
    // destructor can drop them before it waits for the running ones.
    std::deque<std::function<void()>> m_waiting;
    std::size_t m_running { 0 };
};

// Lets one holder through at a time: while a claim is held, try_claim()
// gives nothing. A claim releases when it is destroyed, wherever that is,
// unless it was kept; it may outlive the gate.
class OneAtATime {
public:
    class Claim {
    public:
        Claim(Claim&&) noexcept = default;
        Claim& operator=(Claim&&) noexcept = default;
        ~Claim();

        // Lets go of the claim without releasing it: the gate stays shut for
        // as long as it exists.
        void keep() { m_held.reset(); }

    private:
        friend class OneAtATime;
        explicit Claim(std::shared_ptr<std::atomic<bool>> held)
            : m_held(std::move(held))
        {
        }
        std::shared_ptr<std::atomic<bool>> m_held;
    };

    std::optional<Claim> try_claim();

private:
    std::shared_ptr<std::atomic<bool>> m_held = std::make_shared<std::atomic<bool>>(false);
};

}
