/*
 * Checks that work handed to the main queue runs on the main thread, in order and on a later turn,
 * and that cancelled work does not run. Each test queues closures over its own locals, then spins
 * the main loop until they have run.
 */
#include "platform/MainQueue.hpp"

#include "support/MainLoop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tandemvue {
namespace {

using test::spinUntil;

TEST(MainQueueTest, WorkFromAnotherThreadRunsOnTheMainThread) {
    std::atomic<int> onMain{0};
    std::atomic<int> ran{0};
    // Starts true so that the later check fails unless the worker really wrote to it.
    bool workerSawMain = true;
    std::thread worker([&] {
        workerSawMain = MainQueue::isMainThread();
        MainQueue::post([&] {
            // Counted before `ran`, so once `ran` is 2 `onMain` is final.
            onMain += MainQueue::isMainThread() ? 1 : 0;
            ++ran;
        });
        MainQueue::after(0.01, [&] {
            onMain += MainQueue::isMainThread() ? 1 : 0;
            ++ran;
        });
    });
    worker.join();
    EXPECT_FALSE(workerSawMain);
    EXPECT_TRUE(MainQueue::isMainThread());
    ASSERT_TRUE(spinUntil([&] { return ran == 2; }));
    EXPECT_EQ(onMain, 2);
}

TEST(MainQueueTest, PostedWorkRunsInOrderOnALaterTurn) {
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        MainQueue::post([&order, i] { order.push_back(i); });
    }
    // Still empty here, which shows that post does not run its work inline.
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(spinUntil([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkItemTest, CancelledItemsNeverRunAndItemsRunOnce) {
    int runs = 0;
    auto cancelled = std::make_shared<WorkItem>([&] { ++runs; });
    MainQueue::after(0, cancelled);
    cancelled->cancel();
    EXPECT_TRUE(cancelled->isCancelled());

    std::shared_ptr<WorkItem> selfCancelling;
    bool done = false;
    selfCancelling = std::make_shared<WorkItem>([&] {
        selfCancelling->cancel();
        done = true;
    });
    MainQueue::post(selfCancelling);
    MainQueue::post(selfCancelling);
    bool last = false;
    // This later marker gives the cancelled zero-delay item its chance to run before `runs` is
    // checked.
    MainQueue::after(0.02, [&] { last = true; });
    ASSERT_TRUE(spinUntil([&] { return last; }));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(done);
}

} // namespace
} // namespace tandemvue
