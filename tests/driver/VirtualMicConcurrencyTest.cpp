// One thread moves audio through the device the way the host's I/O thread does, while others read
// properties and time stamps and start and stop further clients. Run under ThreadSanitizer.
#include <atomic>
#include <thread>

#include "DriverFixture.h"

namespace vesk::test {
namespace {

TEST_F(DriverTest, IOThreadRunsWhileOthersReadPropertiesAndTimeStamps) {
    // Client 0 stays started throughout, so the running property must read 1 however client 1
    // comes and goes.
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};

    std::thread ioThread([&] {
        std::vector<Float32> buf(256 * 2);
        AudioServerPlugInIOCycleInfo info{};
        UInt64 cycle = 0;
        while (!stop.load()) {
            Float64 st;
            UInt64 ht, seed;
            drv->GetZeroTimeStamp(ref, 3, 0, &st, &ht, &seed);
            info.mIOCycleCounter = cycle;
            info.mOutputTime.mSampleTime = 256.0 * cycle;
            // Writes land one buffer ahead of reads: cycle 0 writes frames 256 to 511 and cycle 1
            // reads them back.
            info.mMainWorkTime.mSampleTime = 256.0 * (cycle + 1);
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = float(cycle);
            drv->DoIOOperation(ref, 3, 5, 0, kAudioServerPlugInIOOperationWriteMix, 256, &info, buf.data(), nullptr);
            drv->DoIOOperation(ref, 3, 4, 0, kAudioServerPlugInIOOperationReadInput, 256, &info, buf.data(), nullptr);
            ++cycle;
            cycles.store(int(cycle));
        }
    });

    std::thread propertyThread([&] {
        while (!stop.load()) {
            EXPECT_EQ(rate(), 48000.0);
            EXPECT_EQ(u32(3, kAudioDevicePropertyDeviceIsRunning), 1u);
            EXPECT_EQ(text(3, kAudioDevicePropertyDeviceUID), "VeskVirtualMic:0");
            AudioStreamBasicDescription f{};
            EXPECT_EQ(get(4, addr(kAudioStreamPropertyVirtualFormat), f), 0);
            Float64 st;
            UInt64 ht, seed;
            EXPECT_EQ(zeroTimeStamp(st, ht, seed), 0);
            // Asking for the current rate sends no host request, so the unlocked request list is
            // not touched from this thread.
            EXPECT_EQ(setRate(48000), 0);
        }
    });

    std::thread clientThread([&] {
        while (!stop.load()) {
            drv->StartIO(ref, 3, 1);
            // Each pass moves the clock by 1 ms, so time stamps advance while other threads read
            // them.
            clock.advance(1'000'000);
            drv->StopIO(ref, 3, 1);
            drv->AddRef(ref);
            drv->Release(ref);
        }
    });

    while (cycles.load() < 2000) std::this_thread::yield();
    // Stopping only after 2000 I/O cycles gives the threads time to overlap; the joins must come
    // before the fixture is torn down.
    stop.store(true);
    ioThread.join();
    propertyThread.join();
    clientThread.join();
    // The client loop tests the flag only after its StopIO, so its starts and stops balance and
    // client 0 alone remains.
    EXPECT_EQ(u32(3, kAudioDevicePropertyDeviceIsRunning), 1u);
    ASSERT_EQ(drv->StopIO(ref, 3, 0), 0);
}

}  // namespace
}  // namespace vesk::test
