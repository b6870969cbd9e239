// The audio engine across its threads: capture and playback on two threads of their own, the
// sample-rate watch on its thread, the main loop's readings and a chain reconfiguration meanwhile.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeAudioBackend.h"
#include "VeskAudioEngine.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

std::uint64_t hostNow()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

TEST(AudioEngineConcurrency, BothAudioThreadsTheWatchAndTheMainLoopTogether)
{
    FakeAudioBackend backend;
    FakeDevice mic;
    mic.uid = "SimUSB:VESK:0";
    mic.name = "VESK Tarsel K4";
    mic.bufferFrames = 256;
    const AudioObjectID micId = backend.add(mic).id;
    FakeDevice vm;
    vm.uid = "VeskVirtualMic:0";
    vm.name = "Vesk Virtual Mic";
    vm.input = false;
    vm.bufferFrames = 256;
    const AudioObjectID vmId = backend.add(vm).id;
    VeskAudioEngine engine(nullptr, backend, VeskAudioEngine::Options{true});
    ASSERT_TRUE(engine.start("VeskVirtualMic:0", ""));

    std::atomic<bool> quit{false};
    // Each device delivers a 256-frame block every 5.33 ms on its own clock; every 50th cycle
    // follows a cycle the platform ran without the engine.
    auto device = [&](bool input) {
        std::vector<float> samples(input ? 256 : 512, 0.25f);
        AudioBufferList list = input ? monoInput(samples) : stereoOutput(samples);
        auto next = std::chrono::steady_clock::now();
        double sampleTime = 0;
        for (int cycle = 1; !quit.load(); ++cycle) {
            if (input)
                backend.cycle(micId, &list, nullptr, hostNow(), sampleTime);
            else
                backend.cycle(vmId, nullptr, &list, hostNow(), sampleTime);
            sampleTime += cycle % 50 == 0 ? 512 : 256;
            next += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(next);
        }
    };
    std::thread inputThread(device, true);
    std::thread outputThread(device, false);

    const auto end = std::chrono::steady_clock::now() + 1500ms;
    int round = 0;
    while (std::chrono::steady_clock::now() < end) {
        (void)engine.takeInputPeak();
        (void)engine.takeOutputPeak();
        (void)engine.ringFill();
        (void)engine.processDelayMs();
        (void)engine.lastRatio();
        (void)engine.processingTimeUs();
        (void)engine.underflows();
        engine.reportUnderflows();
        if (++round % 10 == 0)
            engine.chainHost().configure(round % 20 == 0 ? R"({"limiter":{"enable":1}})" : "{}", 48000, 2);
        std::this_thread::sleep_for(10ms);
    }
    quit.store(true);
    inputThread.join();
    outputThread.join();
    engine.stop();
    EXPECT_GT(engine.inputCallbacks(), 100u);
    EXPECT_GT(engine.outputCallbacks(), 100u);
    EXPECT_EQ(engine.droppedSamples(), 0u);
    EXPECT_GT(engine.missedInputFrames(), 0u);
}

}  // namespace
}  // namespace vesk::test
