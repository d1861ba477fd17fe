/*
 * Checks the order in which a serial queue runs its tasks and what its destruction does to waiting
 * and running ones. Promises fix the moments that matter between the test's thread and the worker.
 * Short sleeps stand for work or let the worker settle.
 */
#include "platform/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace tandemvue::platform {
namespace {

TEST(SerialQueue, RunsTasksOneAtATimeInTheOrderTheyAreDue) {
    SerialQueue queue("test");
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mutex);
            order.push_back(n);
        };
    };
    std::promise<void> done;
    // Posted first but due later, so it must run after 1 and 2. Task 4 has the same delay and a
    // later post, so it follows 3.
    queue.postAfter(0.05, record(3));
    queue.post(record(1));
    queue.post(record(2));
    queue.postAfter(0.05, record(4));
    queue.postAfter(0.1, [&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueue, DestroyingItDropsWaitingTasksAndWaitsForTheRunningOne) {
    {
        SerialQueue idle("test");
        // Leaving the scope must wake the worker, or the test would hang for a minute.
        idle.postAfter(60, [] {}); // the worker sleeps until then
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::atomic<bool> finished = false;
    std::atomic<bool> dropped = true;
    std::promise<void> started;
    {
        SerialQueue queue("test");
        queue.post([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
        queue.post([&] { dropped = false; });
        // Ensures that the first task is running, not waiting, when the queue is destroyed; a
        // waiting one would be dropped.
        started.get_future().wait();
        queue.postAfter(60, [&] { dropped = false; });
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(dropped);
}

TEST(SerialQueue, ATaskMayDestroyItsOwnQueue) {
    auto queue = std::make_unique<SerialQueue>("test");
    std::promise<bool> done;
    std::promise<void> posted;
    queue->post([&] {
        // Holds the task until post() has returned, so the queue is not destroyed while the test's
        // thread is still inside it.
        posted.get_future().wait();
        bool current = queue->isCurrent();
        // The destructor runs on the worker's own thread here, where waiting for the running task
        // would be waiting for itself.
        queue.reset();
        done.set_value(current);
    });
    posted.set_value();
    EXPECT_TRUE(done.get_future().get());
    EXPECT_FALSE(SerialQueue("other").isCurrent());
}

} // namespace
} // namespace tandemvue::platform
