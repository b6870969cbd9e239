// The main queue on a private GLib main context.
#include "MainQueue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vesk::dispatch::Clock;
using vesk::dispatch::DispatchWorkItem;
using vesk::dispatch::MainQueue;
using vesk::dispatch::ManualClock;

namespace {

// A private context iterated until a condition holds (or a generous bound passes).
struct Loop {
    // A context of its own keeps sources of the default context out of these tests.
    GMainContext* context = g_main_context_new();
    // Runs what is still ready before the context goes; FALSE makes an iteration return at once
    // when nothing is. Tests declare the loop before their other locals, so those are already gone
    // at this point. Work that refers to them has to be finished before the test ends.
    ~Loop() {
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
    }
    // The calling thread acts as the loop thread. The condition is tested before each iteration,
    // so one that already holds runs no work. The result is false once the bound has passed.
    template <class Pred>
    bool runUntil(Pred done, std::chrono::milliseconds bound = 10s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Must not block: a condition may depend on another thread or on a clock moved by
            // hand, and a blocking call could sleep past the bound.
            g_main_context_iteration(context, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

}  // namespace

TEST(MainQueue, RunsWorkInOrderOnTheLoopThread) {
    Loop loop;
    auto queue = MainQueue::create(loop.context);
    std::vector<int> order;
    bool current = false;
    // The number is captured by value because the loop variable no longer exists when the work
    // runs.
    for (int i = 0; i < 5; ++i) queue->async([&order, i] { order.push_back(i); });
    queue->async([&] { current = queue->isCurrent(); });
    EXPECT_TRUE(order.empty()) << "nothing runs before the loop does";
    ASSERT_TRUE(loop.runUntil([&] { return order.size() == 5 && current; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // This is the thread that ran the loop, yet the answer is false: being current means being
    // inside the queue's work.
    EXPECT_FALSE(queue->isCurrent());

    auto item = std::make_shared<DispatchWorkItem>([&] { order.push_back(99); });
    queue->async(item);
    // Cancelled after queueing but before its turn. The 5 queued behind it is the marker: once
    // that has run, the cancelled item's turn is over.
    item->cancel();
    queue->async([&] { order.push_back(5); });
    ASSERT_TRUE(loop.runUntil([&] { return order.size() == 6; }));
    EXPECT_EQ(order.back(), 5) << "a cancelled item does not run";
}

TEST(MainQueue, DelayedWorkFollowsAManualClock) {
    Loop loop;
    auto clock = std::make_shared<ManualClock>();
    auto queue = MainQueue::create(loop.context, "main", clock);
    std::vector<int> ran;
    // Queued in the order 3, 1, 0 to show that the deadline decides, not the order of the calls.
    queue->asyncAfter(3s, [&] { ran.push_back(3); });
    queue->asyncAfter(1s, [&] { ran.push_back(1); });
    queue->asyncAfter(0s, [&] { ran.push_back(0); });
    ASSERT_TRUE(loop.runUntil([&] { return ran.size() == 1; }));
    // The clock now stands at 1.5 s, past the 1 s deadline but short of 3 s.
    clock->advance(1500ms);
    ASSERT_TRUE(loop.runUntil([&] { return ran.size() == 2; }));
    // Extra rounds give the 3 s item the chance to run too early, which the next check would
    // reveal.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(loop.context, FALSE);
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    // Brings the clock to 3.5 s, past the last deadline.
    clock->advance(2s);
    ASSERT_TRUE(loop.runUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 3}));
}

TEST(MainQueue, DelayedWorkOnTheSystemClockWaitsForItsDeadline) {
    Loop loop;
    auto queue = MainQueue::create(loop.context);
    // Taken before the work is queued, so the measured time covers at least the full delay.
    const auto start = Clock::system()->now();
    std::atomic<bool> ran{false};
    Clock::TimePoint at{};
    queue->asyncAfter(50ms, [&] {
        at = Clock::system()->now();
        ran = true;
    });
    ASSERT_TRUE(loop.runUntil([&] { return ran.load(); }));
    // Only the lower limit is checked, since a busy machine may run the work late.
    EXPECT_GE(at - start, 50ms);
}

TEST(MainQueue, SyncFromAnotherThreadWaitsForTheLoopAndFromItsOwnWorkRunsAtOnce) {
    Loop loop;
    auto queue = MainQueue::create(loop.context);
    std::atomic<bool> done{false};
    int value = 0;
    // The worker blocks in sync until this thread iterates the context. The loop therefore has to
    // run before join(); joining first would leave both threads waiting for each other.
    std::thread worker([&] {
        value = queue->sync([&] { return queue->isCurrent() ? 42 : -1; });
        done = true;
    });
    ASSERT_TRUE(loop.runUntil([&] { return done.load(); }));
    // After the join the plain int can be read without a lock.
    worker.join();
    EXPECT_EQ(value, 42);

    // From the loop's own work a sync would wait for itself: it runs at once instead.
    bool nested = false;
    queue->async([&] { queue->sync([&] { nested = true; }); });
    ASSERT_TRUE(loop.runUntil([&] { return nested; }));
}

TEST(MainQueue, WorkQueuedBeforeTheQueueIsDroppedStillRuns) {
    Loop loop;
    bool ran = false;
    {
        // The caller's only pointer to the queue goes away before the first iteration, so the
        // waiting work cannot depend on it.
        auto queue = MainQueue::create(loop.context);
        queue->async([&] { ran = true; });
    }
    ASSERT_TRUE(loop.runUntil([&] { return ran; }));
}
