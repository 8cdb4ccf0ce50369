#include "src/commands/task_pool.h"

#include <system_error>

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
        m_stopping = true;
        dropped.swap(m_queue);
    }
    m_wake.notify_all();
    // The dropped tasks are destroyed here, off the lock: what they hold
    // (a call's responder) may do work of its own when let go.
    dropped.clear();
    for (auto& worker : m_workers)
        worker.join();
}

Result<void> TaskPool::submit(std::function<void()> task)
{
    {
        std::lock_guard guard(m_lock);
        if (m_queue.size() >= m_limits.waiting + m_idle)
            return fail(std::string(queue_full_text));
        if (m_idle == 0 && m_workers.size() < m_limits.workers) {
            try {
                m_workers.emplace_back([this] { work(); });
            } catch (std::system_error const& error) {
                if (m_workers.empty())
                    return fail_os(error.code().value());
            }
        }
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
    return {};
}

std::size_t TaskPool::threads() const
{
    std::lock_guard guard(m_lock);
    return m_workers.size();
}

void TaskPool::work()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        ++m_idle;
        m_wake.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (m_stopping)
            return;
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        guard.unlock();
        task();
        task = nullptr; // let go of what the task held before waiting again
        guard.lock();
    }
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
