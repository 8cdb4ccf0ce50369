#include "src/commands/task_pool.h"

#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

using namespace corvalto::commands;

TEST(TaskPool, RunsEveryTaskOnNoMoreThanItsWorkers)
{
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::atomic<int> ran { 0 };
    {
        TaskPool pool({ .workers = 2, .waiting = 100 });
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(pool.submit([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::lock_guard guard(lock);
                threads.insert(std::this_thread::get_id());
                ++ran;
            }));
        }
        for (int i = 0; i < 1000 && ran < 50; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_LE(pool.threads(), 2u);
    }
    EXPECT_EQ(ran, 50);
    EXPECT_LE(threads.size(), 2u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(TaskPool, DestroyingDropsWaitingTasksAndWaitsForRunningOnes)
{
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> running_started { false }, running_finished { false }, waiting_ran { false };
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> waiting_holds = held;

    auto pool = std::make_unique<TaskPool>(TaskPool::Limits { .workers = 1, .waiting = 4 });
    ASSERT_TRUE(pool->submit([&] {
        running_started = true;
        gate.wait();
        running_finished = true;
    }));
    for (int i = 0; i < 1000 && !running_started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(running_started);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pool->submit([&, held] { waiting_ran = true; }));
    held.reset();

    std::thread destroying([&] { pool.reset(); });
    // The waiting tasks are let go first, unrun; then the running one is
    // waited for.
    for (int i = 0; i < 1000 && !waiting_holds.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(waiting_holds.expired());
    EXPECT_FALSE(running_finished);
    release.set_value();
    destroying.join();
    EXPECT_TRUE(running_finished);
    EXPECT_FALSE(waiting_ran);
}

TEST(OneAtATime, OneClaimUntilItIsLetGo)
{
    std::optional<OneAtATime::Claim> kept;
    {
        OneAtATime gate;
        auto first = gate.try_claim();
        ASSERT_TRUE(first);
        EXPECT_FALSE(gate.try_claim());
        auto moved = std::move(*first);
        first.reset(); // a moved-from claim holds nothing
        EXPECT_FALSE(gate.try_claim());
        {
            auto dropped = std::move(moved);
        }
        kept = gate.try_claim();
        EXPECT_TRUE(kept);
    }
    kept.reset(); // a claim may outlive its gate

    // A kept claim never releases.
    OneAtATime gate;
    gate.try_claim()->keep();
    EXPECT_FALSE(gate.try_claim());
}
