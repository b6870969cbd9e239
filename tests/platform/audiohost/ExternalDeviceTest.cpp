// Devices of another sound system: pushed audio runs one cycle per buffer at the device's pace,
// whatever the pushes' sizes; the device comes and goes with its object id; hog mode and the
// simulated hot-plug tools treat it as a device of its own kind.
#include "HostFixture.h"

#include <numeric>

namespace vesk::test {
namespace {

class FakeBackend : public ExternalInputControl {
public:
    bool startCapture() override {
        ++starts;
        return canStart;
    }
    void stopCapture() override { ++stops; }
    int starts = 0, stops = 0;
    bool canStart = true;
};

SimulatedDeviceConfig pipeWireMic(const std::string& uid, UInt32 channels = 1, UInt32 buffer = 256) {
    SimulatedDeviceConfig c;
    c.uid = uid;
    c.name = "Desk Microphone";
    c.channels = channels;
    c.nominalSampleRate = 48000;
    c.bufferFrameSize = buffer;
    return c;
}

class ExternalDeviceTest : public HostTest {
protected:
    void SetUp() override {
        HostConfig config;  // no simulated devices
        host = makeHost(config, false);
        ASSERT_TRUE(host);
    }
    std::unique_ptr<AudioHost> host;
    FakeBackend backend;
    ClientContext engine {1, 100}, other {2, 200};
};

TEST_F(ExternalDeviceTest, PushedAudioRunsOneCyclePerBufferAtTheDevicesPaceWhateverThePushSizes) {
    struct Case {
        UInt32 channels;
        std::vector<UInt32> pushes;  // frames per push, all pushed at once
    };
    const Case cases[] = {
        {1, {256, 256, 256, 256}},       // the quantum equals the buffer
        {1, {1024}},                     // one quantum of four buffers
        {2, {100, 300, 50, 400, 174}},   // uneven pushes adding up to four buffers
        {1, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64}},
    };
    const UInt64 period = 256ull * 1'000'000'000 / 48000;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const std::string uid = "PipeWire:case" + std::to_string(n++);
        ExternalInput* input = host->attachExternalInput(pipeWireMic(uid, c.channels), &backend);
        ASSERT_NE(input, nullptr);
        ASSERT_EQ(input->pushChannels(), c.channels);
        const AudioObjectID dev = translate(*host, uid.c_str());
        ASSERT_NE(dev, 0u);
        ASSERT_NE(host->deviceCycle(dev), nullptr);
        RecordingClient client;
        IOClientID id = 0;
        ASSERT_EQ(host->createIOClient(dev, &client, engine, id), 0);
        ASSERT_EQ(host->startIOClient(id, engine), 0);

        const UInt32 total = std::accumulate(c.pushes.begin(), c.pushes.end(), 0u);
        std::vector<float> ramp(size_t(total) * c.channels);
        std::iota(ramp.begin(), ramp.end(), 1.0f);
        UInt32 at = 0;
        for (UInt32 frames : c.pushes) {
            EXPECT_EQ(input->push(ramp.data() + size_t(at) * c.channels, frames, clock.now()), frames);
            at += frames;
        }
        // Four buffers arrived at once; they run one per period (a shorter one when more came at
        // once than the last push explains), never in a burst.
        for (int k = 0; k < 6; ++k)
            step(*host, dev);
        ASSERT_EQ(client.cycles.size(), 4u);
        for (size_t k = 0; k < client.cycles.size(); ++k) {
            EXPECT_EQ(client.cycles[k].cycle, k);
            EXPECT_EQ(client.cycles[k].frames, 256u);
            EXPECT_EQ(client.cycles[k].inputSampleTime, Float64(k * 256));
            if (k > 0) {
                const UInt64 gap = client.cycles[k].hostTime - client.cycles[k - 1].hostTime;
                // Pieces smaller than a buffer make the last cycle due as its frames are there.
                const bool smallPieces = c.pushes.back() < 256;
                if (!(smallPieces && k + 1 == client.cycles.size())) {
                    EXPECT_GE(gap, period * 3 / 4);
                }
                EXPECT_LE(gap, period);
                if (c.pushes.size() == 1 && k + 1 < client.cycles.size()) {
                    EXPECT_EQ(gap, period) << "one quantum: the device's period while more cycles wait";
                }
            }
        }
        // Every frame once, in order.
        EXPECT_EQ(client.input, ramp);
        EXPECT_EQ(host->deviceCounters(dev)->missedCycles, 0u);
        ASSERT_EQ(host->stopIOClient(id), 0);
        ASSERT_EQ(host->destroyIOClient(id), 0);
    }
    EXPECT_EQ(backend.starts, 4);
    EXPECT_EQ(backend.stops, 4);
}

TEST_F(ExternalDeviceTest, CyclesNeverRunAheadOfTheFramesCatchUpWithoutABurstAndAFullRingCountsItsLoss) {
    ExternalInput* input = host->attachExternalInput(pipeWireMic("PipeWire:paced"), &backend);
    ASSERT_NE(input, nullptr);
    const AudioObjectID dev = translate(*host, "PipeWire:paced");
    DeviceCycle* cycle = host->deviceCycle(dev);
    RecordingClient client;
    IOClientID id = 0;
    ASSERT_EQ(host->createIOClient(dev, &client, engine, id), 0);
    ASSERT_EQ(host->startIOClient(id, engine), 0);
    const UInt64 period = 256ull * 1'000'000'000 / 48000;
    std::vector<float> frames(size_t(ExternalInput::kRingFrames) + 4096, 0.25f);

    // Less than a buffer: nothing is due, whatever the time.
    input->push(frames.data(), 200, clock.now());
    clock.advance(10 * period);
    auto r = cycle->runDueCycles(clock.now());
    EXPECT_EQ(r.cyclesRun, 0u);
    EXPECT_FALSE(r.nextDueHostTime && *r.nextDueHostTime <= clock.now());
    input->push(frames.data(), 56, clock.now());
    EXPECT_EQ(cycle->runDueCycles(clock.now()).cyclesRun, 1u) << "due as soon as its frames are there";

    // The thread was held up for eight periods while quanta of 1024 kept arriving: one cycle per
    // wake, then a shorter period until the backlog is gone; never two at once.
    for (int q = 0; q < 2; ++q)
        input->push(frames.data(), 1024, clock.now());
    clock.advance(8 * period);
    EXPECT_EQ(cycle->runDueCycles(clock.now()).cyclesRun, 1u);
    const size_t before = client.cycles.size();
    for (int k = 0; k < 7; ++k)
        step(*host, dev);
    ASSERT_EQ(client.cycles.size(), before + 7);
    int shorter = 0;
    for (size_t k = before + 1; k < client.cycles.size(); ++k) {
        const UInt64 gap = client.cycles[k].hostTime - client.cycles[k - 1].hostTime;
        EXPECT_GE(gap, period / 2);
        EXPECT_LE(gap, period);
        shorter += gap < period;
    }
    EXPECT_GE(shorter, 2) << "the backlog is caught up";
    EXPECT_EQ(host->deviceCounters(dev)->missedCycles, 0u);

    // A ring that cannot take a push keeps what fits and counts the rest.
    EXPECT_EQ(input->droppedFrames(), 0u);
    const UInt32 kept = input->push(frames.data(), UInt32(frames.size()), clock.now());
    EXPECT_LT(kept, frames.size());
    EXPECT_EQ(input->droppedFrames(), frames.size() - kept);
    host->destroyIOClient(id);
}

TEST_F(ExternalDeviceTest, GoesAndComesBackWithItsIdAndPushesWithoutClientsRunNothing) {
    ExternalInput* input = host->attachExternalInput(pipeWireMic("PipeWire:usb-mic"), &backend);
    ASSERT_NE(input, nullptr);
    const AudioObjectID dev = translate(*host, "PipeWire:usb-mic");
    EXPECT_EQ(u32(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), dev);
    EXPECT_EQ(text(*host, dev, kAudioObjectPropertyName), "Desk Microphone");
    EXPECT_EQ(u32(*host, dev, kAudioDevicePropertyBufferFrameSize), 256u);
    EXPECT_EQ(rate(*host, dev), 48000.0);

    std::vector<float> quiet(1024, 0.0f);
    input->push(quiet.data(), 1024, 1);  // nobody listens: nothing runs
    EXPECT_EQ(host->deviceCounters(dev)->cycles, 0u);

    // A second node of the same name cannot take the device while it is there.
    EXPECT_EQ(host->attachExternalInput(pipeWireMic("PipeWire:usb-mic"), &backend), nullptr);

    RecordingClient client;
    IOClientID id = 0;
    ASSERT_EQ(host->createIOClient(dev, &client, engine, id), 0);
    ASSERT_EQ(host->startIOClient(id, engine), 0);
    EXPECT_TRUE(host->detachExternalInput("PipeWire:usb-mic"));
    EXPECT_EQ(backend.stops, 1) << "the capture stops with the device";
    EXPECT_EQ(translate(*host, "PipeWire:usb-mic"), 0u);
    EXPECT_EQ(countNotices(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), 2u);
    EXPECT_FALSE(host->replugDevice("PipeWire:usb-mic")) << "only its sound system brings it back";

    // Back with two channels now: same id, new layout; the old client starts again.
    ExternalInput* again = host->attachExternalInput(pipeWireMic("PipeWire:usb-mic", 2), &backend);
    ASSERT_EQ(again, input);
    EXPECT_EQ(translate(*host, "PipeWire:usb-mic"), dev);
    EXPECT_EQ(input->pushChannels(), 2u);
    ASSERT_EQ(host->startIOClient(id, engine), 0);
    std::vector<float> stereo(512, 0.5f);
    input->push(stereo.data(), 256, 1);
    host->deviceCycle(dev)->runDueCycles(clock.now());
    ASSERT_FALSE(client.cycles.empty());
    EXPECT_EQ(client.cycles.back().inputChannels, 2u);
    EXPECT_EQ(client.cycles.back().cycle, 0u) << "cycle labels start over";
    host->destroyIOClient(id);
}

TEST_F(ExternalDeviceTest, HogRefusesOtherProcessesAndAFailedCaptureIsAnError) {
    ASSERT_NE(host->attachExternalInput(pipeWireMic("PipeWire:hogged"), &backend), nullptr);
    const AudioObjectID dev = translate(*host, "PipeWire:hogged");
    SInt32 pid = engine.pid;
    ASSERT_EQ(host->setPropertyData(dev, addr(kAudioDevicePropertyHogMode), 0, nullptr, sizeof pid, &pid, engine), 0);
    RecordingClient client;
    IOClientID id = 0;
    ASSERT_EQ(host->createIOClient(dev, &client, other, id), 0);
    EXPECT_EQ(host->startIOClient(id, other), kAudioDevicePermissionsError);
    EXPECT_EQ(backend.starts, 0);
    EXPECT_FALSE(host->unplugDevice("PipeWire:hogged")) << "the hot-plug tools are for simulated devices";

    backend.canStart = false;
    IOClientID mine = 0;
    ASSERT_EQ(host->createIOClient(dev, &client, engine, mine), 0);
    EXPECT_NE(host->startIOClient(mine, engine), 0);
    EXPECT_EQ(u32(*host, dev, kAudioDevicePropertyDeviceIsRunning), 0u);
}

}  // namespace
}  // namespace vesk::test
