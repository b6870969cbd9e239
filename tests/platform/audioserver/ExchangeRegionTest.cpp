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
        client = ExchangeRegion::attach(dup(server->fd()), server->geometry(), error);
        EXPECT_TRUE(client) << error;
    }
    std::unique_ptr<ExchangeRegion> server;
    std::unique_ptr<ExchangeRegion> client;
};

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
    EXPECT_EQ(l.outputOffset, l.inputOffset + 4 * l.inputSlotBytes);
    EXPECT_EQ(l.totalBytes % 4096, 0u);
    EXPECT_EQ(offsetof(ExchangeHeader, done) % 64, 0u);
    EXPECT_NE(offsetof(ExchangeHeader, done) / 64, offsetof(ExchangeHeader, sequence) / 64)
        << "the client's counter has a cache line of its own";
}

TEST(ExchangeRegionTest, ClientRefusesUnsealedMisfitOrForeignRegions) {
    std::string error;
    auto g = stereo(256);
    ExchangeLayout l;
    ASSERT_TRUE(exchangeLayout(g, l));
    g.regionBytes = l.totalBytes;

    int unsealed = memfd_create("t", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(unsealed, static_cast<off_t>(l.totalBytes)), 0);
    EXPECT_FALSE(ExchangeRegion::attach(unsealed, g, error));
    EXPECT_NE(error.find("sealed"), std::string::npos) << error;

    auto server = ExchangeRegion::create(g, error);
    ASSERT_TRUE(server);
    EXPECT_EQ(fcntl(server->fd(), F_ADD_SEALS, F_SEAL_WRITE), -1) << "no further seals";
    EXPECT_NE(ftruncate(server->fd(), 4096), 0) << "cannot shrink";

    StreamGeometry other = server->geometry();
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
    p.client->markDone(1);
    const float* ready = p.server->readyOutput(1);
    ASSERT_NE(ready, nullptr);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), ready));
    EXPECT_EQ(p.server->readyOutput(2), nullptr);
    EXPECT_EQ(p.server->readyOutput(0), nullptr);

    // Null input publishes silence.
    p.server->publish(2, info, nullptr);
    ASSERT_TRUE(p.client->readCycle(2, got, copy.data()));
    EXPECT_EQ(copy, std::vector<float>(128, 0.0f));
}

TEST(ExchangeRegionTest, OverwrittenSlotIsDroppedAsTorn) {
    Pair p(stereo(32));
    ExchangeCycleInfo info;
    auto in = ramp(64, 0);
    for (std::uint64_t k = 1; k <= 5; ++k) p.server->publish(k, info, in.data());
    ExchangeCycleInfo got;
    std::vector<float> copy(64);
    EXPECT_FALSE(p.client->readCycle(1, got, copy.data())) << "slot 1 now holds cycle 5";
    EXPECT_TRUE(p.client->readCycle(5, got, copy.data()));
    EXPECT_TRUE(p.client->readCycle(4, got, copy.data()));

    // A copy in progress while the server starts rewriting the slot.
    p.server->header().slotInfo[4 % kExchangeSlots].label.store(kSlotBeingWritten);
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
        stop.store(true);
        p.client->wakeWaiter();
    });
    EXPECT_EQ(p.client->waitNewer(0, 10'000'000'000, stop), WaitResult::Stopped);
    stopper.join();

    stop.store(false);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p.server->markClosed();
    });
    EXPECT_EQ(p.client->waitNewer(0, 10'000'000'000, stop), WaitResult::Closed);
    closer.join();
}

TEST(ExchangeRegionTest, ClientThreadFollowsPublishedCycles) {
    Pair p(stereo(8));
    constexpr std::uint64_t kCycles = 2000;
    std::atomic<bool> stop {false};
    std::uint64_t seen = 0;
    std::uint64_t lastValue = 0;
    bool ordered = true;
    std::thread client([&] {
        std::uint64_t last = 0;
        ExchangeCycleInfo info;
        std::vector<float> buf(16);
        while (last < kCycles) {
            if (p.client->waitNewer(last, 2'000'000'000, stop) != WaitResult::Ready) break;
            std::uint64_t k = p.client->latest();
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
    EXPECT_EQ(lastValue, kCycles);
}

TEST(ExchangeRegionTest, ServerSideNeitherAllocatesNorLocks) {
    ASSERT_TRUE(test::allocationCountingAvailable());
    Pair p(stereo(512));
    std::vector<float> in(1024, 0.5f);
    ExchangeCycleInfo info;
    test::AllocationScope scope;
    for (std::uint64_t k = 1; k < 100; ++k) {
        p.server->readyOutput(k - 1);
        p.server->publish(k, info, in.data());
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace vesk::audio
