// A device's cycle thread moves audio through the virtual microphone while the property thread reads
// properties, starts and stops clients and changes the rate. Run under ThreadSanitizer: the driver's
// ring is cleared by a rate change only while the cycle is parked.
#include <atomic>
#include <thread>

#include "HostFixture.h"

namespace vesk::test {
namespace {

class CountingClient : public IOClient {
public:
    std::atomic<UInt64> cycles{0};
    std::atomic<UInt64> lastEpoch{0};
    bool ioCycle(const CycleInfo& c, const float* in, float* out) noexcept override {
        if (out && in) std::copy(in, in + size_t(c.frames) * c.outputChannels, out);
        lastEpoch.store(c.epoch, std::memory_order_relaxed);
        cycles.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
};

TEST_F(HostTest, CycleThreadRunsWhileThePropertyThreadWorks) {
    HostConfig config;
    config.driverBufferFrameSize = 256;
    auto host = makeHost(config);
    const AudioObjectID vmic = host->deviceForUID("VeskVirtualMic:0");
    CountingClient player, recorder, visitor;
    IOClientID p = 0, r = 0, v = 0;
    ASSERT_EQ(host->createIOClient(vmic, &player, {1, 10}, p), 0);
    ASSERT_EQ(host->createIOClient(vmic, &recorder, {2, 20}, r), 0);
    ASSERT_EQ(host->createIOClient(vmic, &visitor, {3, 30}, v), 0);
    ASSERT_EQ(host->startIOClient(p, {1, 10}), 0);
    ASSERT_EQ(host->startIOClient(r, {2, 20}), 0);

    std::atomic<bool> stop{false};
    std::thread cycleThread([&] {
        DeviceCycle* cycle = host->deviceCycle(vmic);
        while (!stop.load()) {
            const auto res = cycle->runDueCycles(clock.now());
            // The clock moves with the device: straight to the next cycle, or a little while parked.
            if (res.nextDueHostTime && *res.nextDueHostTime > clock.now()) clock.set(*res.nextDueHostTime);
            else if (!res.nextDueHostTime) clock.advance(100'000);
            std::this_thread::yield();
        }
    });

    int changes = 0;
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(text(*host, vmic, kAudioDevicePropertyDeviceUID), "VeskVirtualMic:0");
        EXPECT_EQ(u32(*host, vmic, kAudioDevicePropertyDeviceIsRunning), 1u);
        EXPECT_EQ(ids(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), 1u);
        if (i % 20 == 10) {
            ASSERT_EQ(setRate(*host, vmic, changes % 2 == 0 ? 44100.0 : 48000.0), 0);
            ++changes;
        }
        if (i % 10 == 0) {
            EXPECT_EQ(host->startIOClient(v, {3, 30}), 0);
        } else if (i % 10 == 5) {
            EXPECT_EQ(host->stopIOClient(v), 0);
        }
        // Let the cycle thread in between.
        const UInt64 seen = recorder.cycles.load();
        while (recorder.cycles.load() < seen + 2) std::this_thread::yield();
    }
    stop.store(true);
    cycleThread.join();
    EXPECT_EQ(host->timelineEpoch(vmic), UInt64(changes));
    EXPECT_EQ(recorder.lastEpoch.load(), UInt64(changes));
    EXPECT_GE(recorder.cycles.load(), 400u);
    EXPECT_EQ(host->deviceCounters(vmic)->outputLate, 0u);
}

}  // namespace
}  // namespace vesk::test
