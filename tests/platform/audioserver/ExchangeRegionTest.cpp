/*
 * Tests the shared memory region through which a server hands input samples to a client and gets
 * output samples back, with both ends mapped in one process. The server publishes a numbered
 * cycle; the client waits for a newer number, copies the cycle out, fills the output slot and
 * marks it done, and only then does the server see that output. Four slots are reused in turn, so
 * a late reader must be told that its cycle is gone. The later tests run the client on a thread of
 * its own to check ordering and wake-ups, and count the server's allocations.
 */
#include "audioserver/ExchangeRegion.h"

#include "AllocationCounter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk::audio {
namespace {

// With two channels each way, a buffer for one cycle holds twice as many floats as frames:
// stereo(64) goes with 128.
StreamGeometry stereo(std::uint32_t frames) {
    StreamGeometry g;
    g.frames = frames;
    g.inputChannels = 2;
    g.outputChannels = 2;
    return g;
}

// The server's region and a client's mapping of the same memfd.
struct Pair {
    explicit Pair(StreamGeometry g) {
        std::string error;
        server = ExchangeRegion::create(g, error);
        EXPECT_TRUE(server) << error;
        // The client gets a duplicate, so that each side has a descriptor of its own for the same
        // memory.
        client = ExchangeRegion::attach(dup(server->fd()), server->geometry(), error);
        EXPECT_TRUE(client) << error;
    }
    std::unique_ptr<ExchangeRegion> server;
    std::unique_ptr<ExchangeRegion> client;
};

// Every sample differs from its neighbours, so a shifted or partial copy shows up: ramp(3, 1000)
// gives 1000, 1001, 1002.
std::vector<float> ramp(std::size_t n, float start) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + float(i);
    return v;
}

TEST(ExchangeRegionTest, GeometryBoundsAndLayout) {
    ExchangeLayout l;
    EXPECT_FALSE(exchangeLayout(stereo(0), l));
    EXPECT_FALSE(exchangeLayout(stereo(4097), l));
    StreamGeometry wide = stereo(64);
    wide.inputChannels = 65;
    EXPECT_FALSE(exchangeLayout(wide, l));
    ASSERT_TRUE(exchangeLayout(stereo(512), l));
    EXPECT_EQ(l.inputSlotBytes, 512u * 2 * 4);
    // Four input slots come before the output: at 512 frames a slot is 512 × 2 × 4 = 4096 bytes,
    // so the output starts 16384 bytes after the input.
    EXPECT_EQ(l.outputOffset, l.inputOffset + 4 * l.inputSlotBytes);
    EXPECT_EQ(l.totalBytes % 4096, 0u);
    EXPECT_EQ(offsetof(ExchangeHeader, done) % 64, 0u);
    EXPECT_NE(offsetof(ExchangeHeader, done) / 64, offsetof(ExchangeHeader, sequence) / 64)
        << "the client's counter has a cache line of its own";
    EXPECT_EQ(offsetof(ExchangeHeader, waiting) / 64, offsetof(ExchangeHeader, done) / 64)
        << "the server reads the flag with the counter it reads anyway";
}

TEST(ExchangeRegionTest, ClientRefusesUnsealedMisfitOrForeignRegions) {
    std::string error;
    auto g = stereo(256);
    ExchangeLayout l;
    ASSERT_TRUE(exchangeLayout(g, l));
    // The size is made correct so that the missing seals are the only reason left to refuse the
    // first region.
    g.regionBytes = l.totalBytes;

    int unsealed = memfd_create("t", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(unsealed, static_cast<off_t>(l.totalBytes)), 0);
    EXPECT_FALSE(ExchangeRegion::attach(unsealed, g, error));
    // Checks the message too, since a refusal for some other reason would also return null.
    EXPECT_NE(error.find("sealed"), std::string::npos) << error;

    auto server = ExchangeRegion::create(g, error);
    ASSERT_TRUE(server);
    EXPECT_EQ(fcntl(server->fd(), F_ADD_SEALS, F_SEAL_WRITE), -1) << "no further seals";
    // If the file could shrink, touching a mapped page beyond its new end would kill the process
    // with SIGBUS.
    EXPECT_NE(ftruncate(server->fd(), 4096), 0) << "cannot shrink";

    StreamGeometry other = server->geometry();
    // Halving the frames halves a slot from 256 × 2 × 4 = 2048 bytes to 1024, while regionBytes
    // still describes the larger layout.
    other.frames = 128;
    EXPECT_FALSE(ExchangeRegion::attach(dup(server->fd()), other, error));
    other = server->geometry();
    other.outputChannels = 1;
    other.regionBytes = server->geometry().regionBytes;
    EXPECT_FALSE(ExchangeRegion::attach(dup(server->fd()), other, error));
    EXPECT_FALSE(ExchangeRegion::attach(-1, server->geometry(), error));
}

TEST(ExchangeRegionTest, CycleRoundTripAndOutputOnlyWhenDone) {
    Pair p(stereo(64));
    auto in = ramp(128, 1000);
    ExchangeCycleInfo info;
    info.deviceCycle = 9;
    info.epoch = 2;
    info.inputSampleTime = 576;
    info.outputSampleTime = 704;
    p.server->publish(1, info, in.data());

    std::atomic<bool> stop {false};
    // Cycle 1 is already published and the client has seen 0, so this returns without needing the
    // 1 s limit, which is given in nanoseconds.
    ASSERT_EQ(p.client->waitNewer(0, 1'000'000'000, stop), WaitResult::Ready);
    EXPECT_EQ(p.client->latest(), 1u);
    ExchangeCycleInfo got;
    std::vector<float> copy(128);
    ASSERT_TRUE(p.client->readCycle(1, got, copy.data()));
    EXPECT_EQ(got.deviceCycle, 9u);
    EXPECT_EQ(got.inputSampleTime, 576);
    EXPECT_EQ(got.outputSampleTime, 704);
    EXPECT_EQ(copy, in);

    EXPECT_EQ(p.server->readyOutput(1), nullptr) << "not marked done yet";
    auto out = ramp(128, -50);
    std::memcpy(p.client->outputSlot(1), out.data(), out.size() * sizeof(float));
    // Comes after the samples are written: from here on the server may read the slot.
    p.client->markDone(1);
    const float* ready = p.server->readyOutput(1);
    ASSERT_NE(ready, nullptr);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), ready));
    // Neither neighbour counts as done: cycle 2 has not been published yet, and cycle 0 never is.
    EXPECT_EQ(p.server->readyOutput(2), nullptr);
    EXPECT_EQ(p.server->readyOutput(0), nullptr);

    // Null input publishes silence.
    p.server->publish(2, info, nullptr);
    ASSERT_TRUE(p.client->readCycle(2, got, copy.data()));
    // The buffer still held the ramp of cycle 1, so the zeros must come from this read.
    EXPECT_EQ(copy, std::vector<float>(128, 0.0f));
}

TEST(ExchangeRegionTest, OverwrittenSlotIsDroppedAsTorn) {
    Pair p(stereo(32));
    ExchangeCycleInfo info;
    auto in = ramp(64, 0);
    // Cycle k goes to slot k % 4, so cycle 5 lands on slot 1 and replaces cycle 1, while cycles 2
    // to 4 keep theirs.
    for (std::uint64_t k = 1; k <= 5; ++k) p.server->publish(k, info, in.data());
    ExchangeCycleInfo got;
    std::vector<float> copy(64);
    EXPECT_FALSE(p.client->readCycle(1, got, copy.data())) << "slot 1 now holds cycle 5";
    EXPECT_TRUE(p.client->readCycle(5, got, copy.data()));
    EXPECT_TRUE(p.client->readCycle(4, got, copy.data()));

    // A copy in progress while the server starts rewriting the slot.
    p.server->header().slotInfo[4 % kExchangeSlots].label.store(kSlotBeingWritten);
    // The samples of cycle 4 are still intact; the label alone makes the read fail.
    EXPECT_FALSE(p.client->readCycle(4, got, copy.data()));
}

TEST(ExchangeRegionTest, WaitEndsOnTimeoutStopAndClose) {
    Pair p(stereo(16));
    std::atomic<bool> stop {false};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.client->waitNewer(0, 20'000'000, stop), WaitResult::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(19));

    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Set before the wake: a client woken first could find the flag still false and go back to
        // sleep.
        stop.store(true);
        p.client->wakeWaiter();
    });
    // The 10 s limit is far longer than the 20 ms delay, so a wake that failed to arrive would
    // show as Timeout.
    EXPECT_EQ(p.client->waitNewer(0, 10'000'000'000, stop), WaitResult::Stopped);
    stopper.join();

    // Left set, it could end the next wait as Stopped before the region is closed.
    stop.store(false);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // No wakeWaiter() follows, so markClosed() has to end the wait by itself.
        p.server->markClosed();
    });
    EXPECT_EQ(p.client->waitNewer(0, 10'000'000'000, stop), WaitResult::Closed);
    closer.join();
}

TEST(ExchangeRegionTest, ClientThreadFollowsPublishedCycles) {
    Pair p(stereo(8));
    constexpr std::uint64_t kCycles = 2000;
    std::atomic<bool> stop {false};
    // These three are plain variables: the client thread writes them and the test reads them only
    // after join().
    std::uint64_t seen = 0;
    std::uint64_t lastValue = 0;
    bool ordered = true;
    std::thread client([&] {
        std::uint64_t last = 0;
        ExchangeCycleInfo info;
        std::vector<float> buf(16);
        while (last < kCycles) {
            if (p.client->waitNewer(last, 2'000'000'000, stop) != WaitResult::Ready) break;
            // The server does not wait for the client here, so this may be several cycles past
            // last; skipped cycles are fine, going backwards is not.
            std::uint64_t k = p.client->latest();
            // False when the server overwrote the slot during the copy. The client then moves on
            // without counting the cycle.
            if (p.client->readCycle(k, info, buf.data())) {
                ordered = ordered && info.deviceCycle == k && buf[0] == float(k) && k > lastValue;
                lastValue = k;
                ++seen;
            }
            last = k;
        }
    });
    std::vector<float> in(16);
    ExchangeCycleInfo info;
    for (std::uint64_t k = 1; k <= kCycles; ++k) {
        info.deviceCycle = k;
        std::fill(in.begin(), in.end(), float(k));
        p.server->publish(k, info, in.data());
        if (k % 64 == 0) std::this_thread::yield();
    }
    client.join();
    EXPECT_TRUE(ordered);
    EXPECT_GT(seen, 0u);
    // Nothing is published after the last cycle, so its slot stays whole and the client must end
    // on it.
    EXPECT_EQ(lastValue, kCycles);
}

TEST(ExchangeRegionTest, ServerWakesOnlyAClientThatSaysItWaits) {
    Pair p(stereo(16));
    ExchangeCycleInfo info;
    p.server->publish(1, info, nullptr);
    p.server->publish(2, info, nullptr);
    EXPECT_EQ(p.server->wakesIssued(), 0u) << "nobody waits: no kernel wake";
    // Raised by hand in the client's mapping to stand for a sleeping client; the server sees it
    // because both map the same memory.
    p.client->header().waiting.store(1);
    p.server->publish(3, info, nullptr);
    EXPECT_EQ(p.server->wakesIssued(), 1u);
    p.client->header().waiting.store(0);

    // A client that finds the cycle there never raises the flag.
    std::atomic<bool> stop {false};
    // The client has seen cycle 2 and cycle 3 is already there, so the wait returns without
    // counting an early arrival.
    EXPECT_EQ(p.client->waitNewer(2, 1'000'000'000, stop), WaitResult::Ready);
    EXPECT_EQ(p.client->header().earlyArrivals.load(), 0u);
    EXPECT_EQ(p.client->header().waiting.load(), 0u);
}

// The client of the I/O thread: sleeps to the published deadline plus a margin, then waits on the
// cycle word with the "waiting" flag raised only when the cycle has not come. The server publishes
// each cycle only once the previous one is done, so a wake-up lost anywhere stalls the exchange:
// the client's wait then ends in its (long) time-out instead of a cycle. Publications land on
// both sides of the client's look, and right after it raises its flag.
TEST(ExchangeRegionTest, DeadlineSleepWithTheWaitingFlagNeverLosesACycle) {
    struct Phase {
        const char* what;
        std::uint64_t cycles;
        std::int64_t periodNs;  // 0: no deadline, the client goes straight to the wait
    };
    const std::int64_t marginNs = 200'000;
    for (const Phase& phase : {Phase {"back to back", 5000, 0}, Phase {"around the deadline", 150, 2'000'000}}) {
        SCOPED_TRACE(phase.what);
        Pair p(stereo(8));
        std::atomic<bool> stop {false};
        std::atomic<int> timeouts {0};
        std::atomic<std::uint64_t> handled {0};
        bool ordered = true;
        std::thread client([&] {
            std::uint64_t last = 0;
            ExchangeCycleInfo info;
            std::vector<float> buf(16);
            while (last < phase.cycles) {
                // Cycle k carries the deadline of cycle k + 1. It is zero before the first read
                // and throughout the back-to-back phase, and the client then goes straight to the
                // wait.
                if (info.nextHostTime != 0) ExchangeRegion::sleepUntil(std::int64_t(info.nextHostTime) + marginNs);
                WaitResult r = p.client->waitNewer(last, 5'000'000'000, stop);
                if (r == WaitResult::Timeout) timeouts.fetch_add(1);
                if (r != WaitResult::Ready) break;
                const std::uint64_t k = p.client->latest();
                // Stricter than in the free-running test: the server holds back cycle k + 1 until
                // k is done, so even a single skip is an error.
                ordered = ordered && k == last + 1;
                if (!p.client->readCycle(k, info, buf.data())) break;
                ordered = ordered && buf[0] == float(k);
                last = k;
                // Lets the server publish the next cycle, so it must follow the checks on this
                // one.
                p.client->markDone(k);
                handled.store(k);
            }
        });

        std::vector<float> in(16);
        ExchangeCycleInfo info;
        const std::int64_t start = ExchangeRegion::now() + 5'000'000;
        // Offsets of each publication from its deadline, in margins: before the client looks,
        // just around its look, and well after it (the client then sleeps on the word).
        const double offsets[] = {-0.5, 0.0, 0.9, 1.0, 1.1, 1.5, 3.0};
        // The previous cycle must be done first: a client that slept through a wake never is.
        auto doneWithin10s = [&](std::uint64_t k) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (p.server->readyOutput(k) == nullptr && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
            // Looks once more after the loop, so a cycle finished just as the time ran out still
            // counts.
            return p.server->readyOutput(k) != nullptr;
        };
        for (std::uint64_t k = 1; k <= phase.cycles; ++k) {
            // On a stall the server stops publishing, and the checks at the end fail instead of
            // the test hanging.
            if (k > 1 && !doneWithin10s(k - 1)) break;
            if (phase.periodNs != 0) {
                const std::int64_t deadline = start + std::int64_t(k) * phase.periodNs;
                // The client looks one margin (200 µs) after the deadline, which is offset 1.0.
                // Cycle 6 takes 3.0 and comes 600 µs late, when the client already waits; cycle 7
                // takes -0.5 and comes 100 µs early.
                const double offset = offsets[k % std::size(offsets)];
                ExchangeRegion::sleepUntil(deadline + static_cast<std::int64_t>(offset * marginNs));
                info.nextHostTime = std::uint64_t(deadline + phase.periodNs);
            }
            std::fill(in.begin(), in.end(), float(k));
            p.server->publish(k, info, in.data());
        }
        // The last cycle gets its time to finish before stop is set, which could otherwise cut the
        // client's final wait short.
        doneWithin10s(phase.cycles);
        stop.store(true);
        p.client->wakeWaiter();
        client.join();
        EXPECT_EQ(timeouts.load(), 0) << "a wake-up was lost";
        EXPECT_EQ(handled.load(), phase.cycles);
        EXPECT_TRUE(ordered) << "a cycle was skipped or torn";
        EXPECT_LE(p.server->wakesIssued(), p.client->header().earlyArrivals.load())
            << "the server woke a client that had not said it waits";
    }
}

TEST(ExchangeRegionTest, ServerSideNeitherAllocatesNorLocks) {
    // Without a working counter, the zero expected at the end would prove nothing.
    ASSERT_TRUE(test::allocationCountingAvailable());
    Pair p(stereo(512));
    std::vector<float> in(1024, 0.5f);
    ExchangeCycleInfo info;
    // Counting starts here, after the region and the buffers have made their own allocations.
    test::AllocationScope scope;
    for (std::uint64_t k = 1; k < 100; ++k) {
        // The client marks nothing done, so this returns null each time, and publish() goes on
        // reusing the slots regardless.
        p.server->readyOutput(k - 1);
        p.server->publish(k, info, in.data());
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace vesk::audio
