/*
 * Checks how the coalescer gathers changes into batches, using a manual clock and a send operation
 * that only records, so that each test decides when time passes and when a batch is answered.
 * Changes go in through enqueue() or sendImmediately(), come out in RecordingSend, and the stored
 * completion carries the test's answer back to the barriers noted in BarrierLog. The work runs on
 * the coalescer's own queue, so a test must call settle() or advance() before it looks at either
 * log.
 */
#include "ApoBridgeCoalescer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

using namespace std::chrono_literals;
using vesk::agent::ApoBridgeCoalescer;
using vesk::agent::Change;
using vesk::agent::ControlResult;
using vesk::agent::JSONValue;

namespace {

// A send operation that records each batch and keeps its completion for the test to answer.
struct RecordingSend {
    std::mutex mutex;
    std::vector<std::vector<Change>> batches;
    // Grows in step with batches under the same lock, so answer(0, ...) answers batches[0].
    std::vector<ApoBridgeCoalescer::Completion> completions;

    // The returned operation captures this, so the recorder has to outlive the coalescer that
    // holds it.
    ApoBridgeCoalescer::Send operation() {
        return [this](const std::vector<Change>& batch, ApoBridgeCoalescer::Completion completion) {
            std::lock_guard<std::mutex> guard(mutex);
            batches.push_back(batch);
            completions.push_back(std::move(completion));
        };
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return batches.size();
    }
    void answer(std::size_t index, const ControlResult& result) {
        ApoBridgeCoalescer::Completion completion;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Copied out so that the call below runs unlocked: a completion that led to another
            // send would otherwise block on this mutex. at() throws if that batch was never sent.
            completion = completions.at(index);
        }
        completion(result);
    }
};

struct BarrierLog {
    std::mutex mutex;
    std::vector<ControlResult> results;
    // The callback points at this log, so a barrier given one must be answered before the log goes
    // out of scope.
    ApoBridgeCoalescer::Completion record() {
        return [this](const ControlResult& result) {
            std::lock_guard<std::mutex> guard(mutex);
            results.push_back(result);
        };
    }
    std::vector<ControlResult> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        return results;
    }
};

class CoalescerTest : public ::testing::Test {
protected:
    std::shared_ptr<vesk::dispatch::ManualClock> clock = std::make_shared<vesk::dispatch::ManualClock>();
    RecordingSend send;
    // Declared last because its initializer uses clock and send, and so that it is destroyed
    // before them. The pause is 0.06 s.
    std::shared_ptr<ApoBridgeCoalescer> coalescer = ApoBridgeCoalescer::create(0.06, send.operation(), clock);

    // Lets the queue run everything posted so far (completions post a second hop).
    void settle() {
        // Each sync returns once the work queued before it has run: the first covers the posted
        // calls, the second what those calls posted in turn.
        coalescer->queue()->sync([] {});
        coalescer->queue()->sync([] {});
    }
    void advance(std::chrono::milliseconds by) {
        settle();  // work posted before the step sees the clock before it
        clock->advance(by);
        // Runs what has come due at the new time.
        settle();
    }
};

}  // namespace

namespace vesk::agent {
// Lives in the namespace of ControlResult because gtest finds PrintTo by argument-dependent
// lookup.
void PrintTo(const ControlResult& r, std::ostream* os) {
    *os << (r.ok ? "ok " + r.value.jsonString() : r.errorCode + " / " + r.errorMessage);
}
}  // namespace vesk::agent

namespace {

const ControlResult kSuccess = ControlResult::Ok(JSONValue());
const ControlResult kFailure = ControlResult::Err("ERR_APPLY_FAILED", "stage rejected");

}  // namespace

TEST_F(CoalescerTest, KeepsTheLastValueOfEachPathInFirstSeenOrderAndSendsAfterThePause) {
    coalescer->enqueue({{"a", 1}, {"b", 2}});
    advance(30ms);
    coalescer->enqueue({{"a", 3}});
    advance(50ms);  // 0.05 s after the latest change: postponed again
    EXPECT_EQ(send.count(), 0u);
    // The change at 30 ms moved the deadline from 60 to 90 ms, and this step reaches exactly 90.
    advance(10ms);
    ASSERT_EQ(send.count(), 1u);
    // "a" takes the later value 3 but keeps its place ahead of "b".
    EXPECT_EQ(send.batches[0], (std::vector<Change>{{"a", 3}, {"b", 2}}));

    coalescer->enqueue({});  // arms nothing
    advance(1000ms);
    EXPECT_EQ(send.count(), 1u);
}

TEST_F(CoalescerTest, BarriersWaitForBatchesInFlightAndReportTheFirstFailureOnce) {
    BarrierLog log;
    coalescer->flushAndWait(log.record());  // nothing pending or in flight: at once
    settle();
    ASSERT_EQ(log.taken().size(), 1u);
    EXPECT_EQ(log.taken()[0], kSuccess);

    coalescer->enqueue({{"x", 1}});
    // The clock never moves in this test, so only the barrier can have sent this batch.
    coalescer->flushAndWait(log.record());  // sends at once and waits for the answer
    settle();
    ASSERT_EQ(send.count(), 1u);
    EXPECT_EQ(log.taken().size(), 1u);
    send.answer(0, kFailure);
    settle();
    ASSERT_EQ(log.taken().size(), 2u);
    EXPECT_EQ(log.taken()[1], kFailure);

    // A failure recorded while nobody waits goes to the next barrier, and only to it.
    coalescer->sendImmediately({{"y", 2}});
    settle();
    send.answer(1, kFailure);
    settle();
    coalescer->flushAndWait(log.record());
    coalescer->flushAndWait(log.record());
    settle();
    ASSERT_EQ(log.taken().size(), 4u);
    EXPECT_EQ(log.taken()[2], kFailure);
    EXPECT_EQ(log.taken()[3], kSuccess) << "the old failure is reported once";
}

TEST_F(CoalescerTest, WholeProfilePushDropsWhatWaitsAndSendsItsOwnOrder) {
    coalescer->enqueue({{"a", 1}});
    coalescer->sendImmediately({{"z", 9}, {"a", 5}});
    // Well past the 60 ms pause, so a flush still armed for the dropped change would show up as a
    // second batch.
    advance(200ms);
    ASSERT_EQ(send.count(), 1u);
    EXPECT_EQ(send.batches[0], (std::vector<Change>{{"z", 9}, {"a", 5}}));

    // An empty push drops pending changes and may release a waiting barrier.
    BarrierLog log;
    // Leaves nothing in flight, so the barrier below has no answer to wait for.
    send.answer(0, kSuccess);
    coalescer->enqueue({{"b", 1}});
    coalescer->sendImmediately({});
    coalescer->flushAndWait(log.record());
    advance(200ms);
    EXPECT_EQ(send.count(), 1u);
    ASSERT_EQ(log.taken().size(), 1u);
    EXPECT_TRUE(log.taken()[0].ok);
}

TEST_F(CoalescerTest, CancelFailsEveryWaitingBarrierAndDropsPendingChanges) {
    BarrierLog log;
    coalescer->sendImmediately({{"a", 1}});
    coalescer->flushAndWait(log.record());
    coalescer->flushAndWait(log.record());
    // Enqueued after the barriers, since a barrier would have sent it at once instead of leaving
    // it pending.
    coalescer->enqueue({{"b", 2}});
    settle();
    coalescer->cancel();
    advance(200ms);
    EXPECT_EQ(send.count(), 1u) << "the pending change is dropped, the armed flush with it";
    const auto results = log.taken();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        EXPECT_EQ(result, ControlResult::Err("ERR_DISCONNECTED", "bridge coalescer stopped"));
    }
}

TEST_F(CoalescerTest, ACompletionAfterTheCoalescerIsGoneIsIgnored) {
    coalescer->sendImmediately({{"a", 1}});
    settle();
    coalescer.reset();
    send.answer(0, kSuccess);  // must not touch freed state
    SUCCEED();
}
