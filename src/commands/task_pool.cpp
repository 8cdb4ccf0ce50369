#include "src/commands/task_pool.h"

#include <cerrno>
#include <glib.h>

namespace corvalto::commands {

TaskPool::TaskPool(Limits limits)
    : m_limits(limits)
{
}

TaskPool::~TaskPool()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(m_lock);
        dropped.swap(m_waiting);
    }
    // The dropped tasks are destroyed here, off the lock: what they hold
    // (a call's responder) may do work of its own when let go.
    dropped.clear();
    // Immediate: the marks left in GLib's queue are not run; the running
    // tasks are waited for.
    if (m_workers)
        g_thread_pool_free(m_workers, TRUE, TRUE);
}

Result<void> TaskPool::submit(std::function<void()> task)
{
    std::lock_guard guard(m_lock);
    if (m_waiting.size() + m_running >= m_limits.workers + m_limits.waiting)
        return fail(std::string(queue_full_text));
    if (!m_workers) {
        // An exclusive pool starts all its threads at once and keeps them
        // to itself; it fails only when not one of them could start.
        GError* error = nullptr;
        auto* workers = g_thread_pool_new(run_next, nullptr, int(m_limits.workers), TRUE, &error);
        if (error)
            g_error_free(error);
        if (g_thread_pool_get_num_threads(workers) == 0) {
            g_thread_pool_free(workers, TRUE, TRUE);
            // GLib's only thread error: the system lacked the resources.
            return fail_os(EAGAIN);
        }
        m_workers = workers;
    }
    m_waiting.push_back(std::move(task));
    // Fails only when a thread missing since the start still cannot start:
    // the task then waits for those that run.
    g_thread_pool_push(m_workers, this, nullptr);
    return {};
}

std::size_t TaskPool::threads() const
{
    std::lock_guard guard(m_lock);
    return m_workers ? g_thread_pool_get_num_threads(m_workers) : 0;
}

void TaskPool::run_next(void* data, void*)
{
    auto& pool = *static_cast<TaskPool*>(data);
    std::function<void()> task;
    {
        std::lock_guard guard(pool.m_lock);
        if (pool.m_waiting.empty())
            return; // dropped by the destructor
        task = std::move(pool.m_waiting.front());
        pool.m_waiting.pop_front();
        ++pool.m_running;
    }
    task();
    task = nullptr; // let go of what the task held before the next one
    std::lock_guard guard(pool.m_lock);
    --pool.m_running;
}

OneAtATime::Claim::~Claim()
{
    if (m_held)
        m_held->store(false);
}

std::optional<OneAtATime::Claim> OneAtATime::try_claim()
{
    if (m_held->exchange(true))
        return std::nullopt;
    return Claim(m_held);
}

}
