/*
 * Exercises serial and global dispatch queues, cancellable work items, and one-shot and repeating
 * timers. Most timing tests run on a manual clock: a deadline passes when the test advances it,
 * and an empty sync then lets the due work finish before results are read. Other tests use real
 * threads and wait on futures bounded by kPatience. Plain counters and vectors captured by
 * reference need no lock where the queue's serial execution and a later sync order the accesses.
 * That sync, or a completed future, must come before the assertions and before the captured locals
 * go out of scope.
 */
#include "DispatchQueue.h"
#include "DispatchTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vesk::dispatch::Clock;
using vesk::dispatch::DispatchQueue;
using vesk::dispatch::DispatchTimer;
using vesk::dispatch::DispatchWorkItem;
using vesk::dispatch::ManualClock;

namespace {

// Generous bound for waits on real threads (sanitizers, 2-core CI).
constexpr auto kPatience = 20s;

// The clock is declared before the queue because members initialize in declaration order and the
// queue's initializer reads it.
struct Manual {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::makeSerial("test.manual", clock);

    // Advances the clock, then waits until the queue has run what fell due.
    void advance(Clock::Duration by) {
        // With the two calls swapped, sync would return before anything fell due and the caller
        // would read its results too early.
        clock->advance(by);
        queue->sync([] {});
    }
};

}  // namespace

TEST(SerialQueue, RunsAsyncWorkInOrderOneAtATime) {
    auto queue = DispatchQueue::makeSerial("test.order");
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 2000; ++i) {
        queue->async([&, i] {
            // fetch_add returns the previous value, so anything but 0 means another item was still
            // between its add and its subtract.
            if (inside.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            inside.fetch_sub(1);
        });
    }
    // Reading the size inside sync waits behind the 2000 items and keeps the read from racing with
    // push_back. The count is then asserted, since the loop below indexes up to seen[1999].
    const auto size = queue->sync([&] { return seen.size(); });
    ASSERT_EQ(size, 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncExcludesQueuedWorkAndSeesEarlierWork) {
    auto queue = DispatchQueue::makeSerial("test.sync");
    int counter = 0;  // touched only with the queue's exclusivity
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Each thread issues 250 async and 250 sync increments, 4 * 500 = 2000 in total.
                // Two overlapping increments of the plain int could lose one and lower the sum.
                if (i % 2 == 0) {
                    queue->async([&] { ++counter; });
                } else {
                    queue->sync([&] { ++counter; });
                }
            }
        });
    }
    // After the joins every increment has been submitted, so the final sync is queued behind the
    // last async one.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(queue->sync([&] { return counter; }), 2000);
}

TEST(SerialQueue, SyncOnItsOwnQueueRunsInsteadOfDeadlocking) {
    auto a = DispatchQueue::makeSerial("test.a");
    auto b = DispatchQueue::makeSerial("test.b");
    EXPECT_FALSE(a->isCurrent());

    // Direct: work on a calls a->sync.
    auto direct = std::async(std::launch::async, [&] {
        // The inner sync is issued while the outer one occupies a, so a queue that waited for
        // itself would never return. A separate thread makes the call so the test can bound its
        // wait.
        return a->sync([&] { return a->sync([&] { return a->isCurrent() ? 1 : 0; }); });
    });
    ASSERT_EQ(direct.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(direct.get(), 1);

    // Through another queue: a -> b -> a, from async work on a.
    std::promise<int> nested;
    a->async([&] {
        b->sync([&] {
            // Work on a is blocked inside b->sync here, so both queues count as current. The
            // result 2 separates that from 0, where the nesting ran but a queue was not current.
            const bool both = a->isCurrent() && b->isCurrent();
            a->sync([&] { nested.set_value(both ? 2 : 0); });
        });
    });
    auto future = nested.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), 2);
    EXPECT_FALSE(b->isCurrent());
}

TEST(SerialQueue, ThrowingWorkKeepsTheQueueAliveAndSyncPassesTheException) {
    auto queue = DispatchQueue::makeSerial("test.throw");
    queue->async([] { throw std::runtime_error("dropped"); });
    // The earlier async exception has no caller to receive it, so this sync must see its own
    // logic_error and not the runtime_error. The explicit int return type is needed because the
    // body only throws.
    EXPECT_THROW(queue->sync([]() -> int { throw std::logic_error("to caller"); }), std::logic_error);
    EXPECT_EQ(queue->sync([] { return 7; }), 7);
}

TEST(SerialQueue, DelayedWorkWaitsForTheClockInDeadlineOrder) {
    Manual m;
    std::vector<std::string> seen;
    m.queue->asyncAfter(300ms, [&] { seen.push_back("c"); });
    m.queue->asyncAfter(100ms, [&] { seen.push_back("a"); });
    m.queue->asyncAfter(100ms, [&] { seen.push_back("b"); });  // same deadline: queued order
    m.queue->asyncAfter(0ms, [&] { seen.push_back("now"); });
    // No advance is needed: a 0 ms delay is already due at the clock's present time.
    m.queue->sync([] {});
    EXPECT_EQ(seen, (std::vector<std::string>{"now"}));
    // 99 ms leaves the 100 ms items pending and one more millisecond releases both, so a deadline
    // counts as reached at exactly its own time.
    m.advance(99ms);
    EXPECT_EQ(seen.size(), 1u);
    m.advance(1ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"now", "a", "b"}));
    m.advance(1h);
    EXPECT_EQ(seen, (std::vector<std::string>{"now", "a", "b", "c"}));
}

TEST(SerialQueue, LongTimeoutsOnAManualClockNeverSleep) {
    Manual m;
    bool timedOut = false;
    const auto started = std::chrono::steady_clock::now();
    m.queue->asyncAfter(60s, [&] { timedOut = true; });
    m.advance(59s);
    EXPECT_FALSE(m.queue->sync([&] { return timedOut; }));
    m.advance(1s);
    EXPECT_TRUE(m.queue->sync([&] { return timedOut; }));
    // Sixty manual seconds must cost less than ten real ones, which fails if the queue sleeps for
    // the delay.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(SerialQueue, DelayedWorkOnTheSystemClockRunsAfterItsDelay) {
    auto queue = DispatchQueue::makeSerial("test.real");
    std::promise<std::chrono::steady_clock::time_point> ran;
    // Taken before asyncAfter, so the measured interval cannot come out shorter than the delay.
    // There is no upper bound, as a loaded machine may run the item late.
    const auto queued = std::chrono::steady_clock::now();
    queue->asyncAfter(30ms, [&] { ran.set_value(std::chrono::steady_clock::now()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_GE(future.get() - queued, 30ms);
}

TEST(SerialQueue, DestructionRunsQueuedWorkDropsDelayedWorkAndMayHappenOnItsOwnThread) {
    std::atomic<int> ran{0};
    auto clock = std::make_shared<ManualClock>();
    {
        auto queue = DispatchQueue::makeSerial("test.end", clock);
        // The sleep makes it likely that the second item is still queued when the scope ends and
        // destruction begins.
        queue->async([&] { std::this_thread::sleep_for(5ms); ++ran; });
        queue->async([&] { ++ran; });
        queue->asyncAfter(1s, [&] { ran += 100; });
    }
    // Both immediate items give 2; the delayed one would have made it 102.
    EXPECT_EQ(ran.load(), 2);
    clock->advance(2s);  // the queue is gone: its waker must not be called
    EXPECT_EQ(ran.load(), 2);

    // The last reference released by the queue's own work.
    std::promise<void> released;
    {
        auto queue = DispatchQueue::makeSerial("test.self");
        auto* raw = queue.get();
        // The closure takes over the shared_ptr, so the call goes through a raw pointer. The
        // promise is fulfilled only if q.reset() returns on the queue's own thread.
        raw->async([q = std::move(queue), &released]() mutable {
            q.reset();
            released.set_value();
        });
    }
    EXPECT_EQ(released.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(DispatchWorkItem, CancelledItemsDoNotRun) {
    Manual m;
    int runs = 0;
    auto now = std::make_shared<DispatchWorkItem>([&] { ++runs; });
    auto later = std::make_shared<DispatchWorkItem>([&] { runs += 10; });
    auto kept = std::make_shared<DispatchWorkItem>([&] { runs += 100; });
    m.queue->asyncAfter(5s, later);
    m.queue->asyncAfter(5s, kept);
    std::promise<void> gate;
    // Keeps the queue busy so that now is still pending when it is cancelled.
    m.queue->async([&] { gate.get_future().wait(); });
    m.queue->async(now);
    now->cancel();
    gate.set_value();
    m.queue->sync([] {});
    later->cancel();
    EXPECT_TRUE(later->isCancelled());
    m.advance(5s);
    // The weights 1, 10 and 100 show which items ran: 100 is kept alone, 111 would be all three.
    EXPECT_EQ(runs, 100);
}

TEST(DispatchTimer, RepeatsCoalescesMissedFiresAndStopsWhenCancelledOrDropped) {
    Manual m;
    int fires = 0;
    auto timer = DispatchTimer::create(m.queue, [&] { ++fires; });
    timer->schedule(1s, 1s);
    m.advance(999ms);
    EXPECT_EQ(fires, 0);
    m.advance(1ms);
    EXPECT_EQ(fires, 1);
    m.advance(1s);
    m.advance(1s);
    EXPECT_EQ(fires, 3);
    // The clock goes from 3 s to 13 s. The next fire stays on the whole second, at 14 s, which the
    // 999 ms and 1 ms steps confirm.
    m.advance(10s);  // ten periods at once: one fire, phase kept
    EXPECT_EQ(fires, 4);
    m.advance(999ms);
    EXPECT_EQ(fires, 4);
    m.advance(1ms);
    EXPECT_EQ(fires, 5);

    timer->cancel();
    EXPECT_TRUE(timer->isCancelled());
    m.advance(5s);
    EXPECT_EQ(fires, 5);

    timer->schedule(0s, 1s);  // rescheduling revives it
    m.queue->sync([] {});
    EXPECT_EQ(fires, 6);
    // Dropping the handle must stop a timer that is still scheduled to repeat.
    timer.reset();
    m.advance(5s);
    EXPECT_EQ(fires, 6);
}

TEST(DispatchTimer, OneShotFiresOnceAndRescheduleReplacesThePendingFire) {
    Manual m;
    int fires = 0;
    auto timer = DispatchTimer::create(m.queue, [&] { ++fires; });
    timer->schedule(2s);
    timer->schedule(5s);  // the 2 s fire is replaced
    m.advance(3s);
    EXPECT_EQ(fires, 0);
    m.advance(2s);
    EXPECT_EQ(fires, 1);
    m.advance(1h);
    EXPECT_EQ(fires, 1);
}

TEST(DispatchTimer, HandlerMayCancelItsOwnTimer) {
    Manual m;
    int fires = 0;
    // Declared first and captured by reference, so the handler sees the pointer assigned below; a
    // copy taken now would be null.
    std::shared_ptr<DispatchTimer> timer;
    timer = DispatchTimer::create(m.queue, [&] {
        if (++fires == 2) timer->cancel();
    });
    timer->schedule(1s, 1s);
    for (int i = 0; i < 5; ++i) m.advance(1s);
    EXPECT_EQ(fires, 2);
}

TEST(GlobalQueue, RunsWorkConcurrentlyAndSyncRunsOnTheCaller) {
    auto global = DispatchQueue::global();
    EXPECT_EQ(global, DispatchQueue::global(DispatchQueue::Priority::normal));
    EXPECT_NE(global, DispatchQueue::global(DispatchQueue::Priority::utility));

    // Two items that each wait for the other only finish when they run at the same time.
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    std::promise<void> first, second;
    // wait_for releases the mutex while waiting, letting the second item in. If the items ran one
    // after the other, the first would time out with arrived at 1 and leave its promise unset.
    auto meet = [&](std::promise<void>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        if (changed.wait_for(lock, kPatience, [&] { return arrived == 2; })) done.set_value();
    };
    global->async([&] { meet(first); });
    global->async([&] { meet(second); });
    EXPECT_EQ(first.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(second.get_future().wait_for(kPatience), std::future_status::ready);

    const auto caller = std::this_thread::get_id();
    // Sync on the global queue does not switch threads, yet the queue still counts as current
    // during the call.
    EXPECT_TRUE(global->sync([&] { return std::this_thread::get_id() == caller && global->isCurrent(); }));

    std::promise<void> delayed;
    global->asyncAfter(10ms, [&] { delayed.set_value(); });
    EXPECT_EQ(delayed.get_future().wait_for(kPatience), std::future_status::ready);
}
