// The I/O cycle of the virtual microphone's device as the host runs it, on a manual clock.
#include <cmath>

#include "AllocationCounter.h"
#include "HostFixture.h"

namespace vesk::test {
namespace {

constexpr UInt32 B = 512;

class VirtualMicCycleTest : public HostTest {
protected:
    void SetUp() override {
        HostConfig config;  // no simulated devices: only the plug-in's
        config.driverBufferFrameSize = B;
        host = makeHost(config);
        ASSERT_TRUE(host);
        vmic = host->deviceForUID("VeskVirtualMic:0");
        ASSERT_NE(vmic, 0u);
    }
    IOClientID start(IOClient& client, ClientContext who = {1, 100}) {
        IOClientID id = 0;
        EXPECT_EQ(host->createIOClient(vmic, &client, who, id), 0);
        EXPECT_EQ(host->startIOClient(id, who), 0);
        return id;
    }

    std::unique_ptr<AudioHost> host;
    AudioObjectID vmic = 0;
};

// The player writes each frame's own device time into it, so the recorder can tell where every frame
// it hears was put.
void stampTimes(const CycleInfo& c, float* out) {
    for (UInt32 i = 0; i < c.frames; ++i)
        for (UInt32 ch = 0; ch < c.outputChannels; ++ch) out[i * c.outputChannels + ch] = float(c.outputSampleTime + i);
}

TEST_F(VirtualMicCycleTest, CyclesFollowTheDeviceClockExactlyBApart) {
    RecordingClient client;
    const UInt64 t0 = clock.now();
    start(client);
    EXPECT_EQ(u32(*host, vmic, kAudioDevicePropertyDeviceIsRunning), 1u);
    EXPECT_EQ(host->bufferFrameSize(vmic), B);

    // Nothing is due before the device clock reaches B frames.
    auto r = host->deviceCycle(vmic)->runDueCycles(clock.now());
    EXPECT_EQ(r.cyclesRun, 0u);
    ASSERT_TRUE(r.nextDueHostTime);
    EXPECT_EQ(*r.nextDueHostTime, t0 + UInt64(std::ceil(B * 1e9 / 48000.0 - 1e-6)));

    for (UInt64 j = 0; j < 100; ++j) {
        r = step(*host, vmic);
        ASSERT_EQ(r.cyclesRun, 1u) << j;
        const CycleInfo& c = client.cycles.back();
        EXPECT_EQ(c.cycle, j);
        EXPECT_EQ(c.frames, B);
        EXPECT_EQ(c.inputChannels, 2u);
        EXPECT_EQ(c.outputChannels, 2u);
        EXPECT_EQ(c.inputSampleTime, Float64(j * B));           // N - B
        EXPECT_EQ(c.outputSampleTime, Float64((j + 1) * B));    // N
        EXPECT_LE(c.hostTime, clock.now());
        const Float64 expected = Float64(t0) + Float64((j + 1) * B) * 1e9 / 48000.0;
        EXPECT_NEAR(Float64(c.hostTime), expected, 2.0);
    }
    EXPECT_EQ(host->deviceCounters(vmic)->missedCycles, 0u);
}

TEST_F(VirtualMicCycleTest, AFrameWrittenAtOutputTimeTIsReadAtInputTimeT) {
    RecordingClient player, recorder;
    player.produce = stampTimes;
    start(player);
    start(recorder, {2, 200});
    const int cycles = 300;  // more than two laps of the ring
    for (int j = 0; j < cycles; ++j) ASSERT_EQ(step(*host, vmic).cyclesRun, 1u);

    // Cycle 0 reads what nobody wrote: silence. From cycle 1 on every frame's value is its own input time.
    ASSERT_EQ(recorder.input.size(), size_t(cycles) * B * 2);
    for (UInt32 i = 0; i < B * 2; ++i) ASSERT_EQ(recorder.input[i], 0.0f);
    for (int j = 1; j < cycles; ++j) {
        const Float64 inputTime = recorder.cycles[j].inputSampleTime;
        for (UInt32 i = 0; i < B; ++i) {
            ASSERT_EQ(recorder.input[(size_t(j) * B + i) * 2], float(inputTime + i)) << "cycle " << j;
            ASSERT_EQ(recorder.input[(size_t(j) * B + i) * 2 + 1], float(inputTime + i));
        }
    }
}

TEST_F(VirtualMicCycleTest, MissedCyclesRunWithZerosNeverAnOldLap) {
    RecordingClient player, recorder;
    player.produce = [](const CycleInfo& c, float* out) {
        std::fill(out, out + size_t(c.frames) * c.outputChannels, 1.0f);
    };
    start(player);
    start(recorder, {2, 200});
    for (int j = 0; j < 140; ++j) ASSERT_EQ(step(*host, vmic).cyclesRun, 1u);  // the whole ring holds 1.0

    // The cycle thread sleeps through five cycles and wakes during the sixth.
    const size_t seen = recorder.cycles.size();
    const UInt64 period = UInt64(B * 1e9 / 48000.0) + 1;
    clock.advance(6 * period);
    const auto r = host->deviceCycle(vmic)->runDueCycles(clock.now());
    EXPECT_EQ(r.cyclesRun, 6u);
    const auto counters = *host->deviceCounters(vmic);
    EXPECT_EQ(counters.missedCycles, 5u);
    EXPECT_EQ(counters.lateWakeups, 1u);
    // Only the newest cycle reached the clients, with its own label.
    ASSERT_EQ(recorder.cycles.size(), seen + 1);
    EXPECT_EQ(recorder.cycles.back().cycle, recorder.cycles[seen - 1].cycle + 6);
    // Its input lies where the missed cycles wrote: silence, not what lay there a lap ago.
    for (size_t i = seen * B * 2; i < recorder.input.size(); ++i) ASSERT_EQ(recorder.input[i], 0.0f);
    // And the cycle after it hears the player again.
    ASSERT_EQ(step(*host, vmic).cyclesRun, 1u);
    EXPECT_EQ(recorder.input.back(), 1.0f);
}

TEST_F(VirtualMicCycleTest, ARateChangeAskedOfTheDriverRunsWithIOParkedAndRestartsLabels) {
    RecordingClient player, recorder;
    player.produce = [](const CycleInfo& c, float* out) {
        std::fill(out, out + size_t(c.frames) * c.outputChannels, 0.5f);
    };
    start(player);
    start(recorder, {2, 200});
    for (int j = 0; j < 10; ++j) ASSERT_EQ(step(*host, vmic).cyclesRun, 1u);
    const UInt64 epoch = host->timelineEpoch(vmic);
    notices.clear();

    ASSERT_EQ(setRate(*host, vmic, 96000), 0);
    // Carried out once the set returned: the driver has the new rate, its clock restarted.
    EXPECT_EQ(rate(*host, vmic), 96000.0);
    EXPECT_EQ(host->timelineEpoch(vmic), epoch + 1);
    EXPECT_EQ(countNotices(vmic, kAudioDevicePropertyNominalSampleRate), 1u);
    EXPECT_EQ(u32(*host, vmic, kAudioDevicePropertyDeviceIsRunning), 1u);

    const size_t before = recorder.cycles.size();
    const UInt64 changeTime = clock.now();
    ASSERT_EQ(step(*host, vmic).cyclesRun, 1u);
    const CycleInfo& c = recorder.cycles[before];
    EXPECT_EQ(c.cycle, 0u);
    EXPECT_EQ(c.epoch, epoch + 1);
    EXPECT_EQ(c.sampleRate, 96000.0);
    EXPECT_EQ(c.inputSampleTime, 0.0);
    EXPECT_NEAR(Float64(c.hostTime - changeTime), B * 1e9 / 96000.0, 2.0);
    // The ring was cleared by the change: the first cycle after it hears nothing old.
    for (size_t i = before * B * 2; i < recorder.input.size(); ++i) ASSERT_EQ(recorder.input[i], 0.0f);
    ASSERT_EQ(step(*host, vmic).cyclesRun, 1u);
    EXPECT_EQ(recorder.input.back(), 0.5f);

    // Unsupported rates are refused by the driver and change nothing.
    EXPECT_EQ(setRate(*host, vmic, 22050), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(host->timelineEpoch(vmic), epoch + 1);
}

TEST_F(VirtualMicCycleTest, OutputThatIsNotReadyIsCountedAndNotMixed) {
    RecordingClient late, recorder;
    late.ready = false;
    late.produce = [](const CycleInfo& c, float* out) { std::fill(out, out + size_t(c.frames) * 2, 1.0f); };
    start(late);
    start(recorder, {2, 200});
    for (int j = 0; j < 4; ++j) ASSERT_EQ(step(*host, vmic).cyclesRun, 1u);
    EXPECT_EQ(host->deviceCounters(vmic)->outputLate, 4u);
    for (float v : recorder.input) ASSERT_EQ(v, 0.0f);
}

TEST_F(VirtualMicCycleTest, StoppingEndsTheCycleAndTheDriverIO) {
    RecordingClient a, b;
    const IOClientID ia = start(a);
    const IOClientID ib = start(b, {2, 200});
    ASSERT_EQ(step(*host, vmic).cyclesRun, 1u);
    ASSERT_EQ(host->stopIOClient(ia), 0);
    ASSERT_EQ(step(*host, vmic).cyclesRun, 1u);
    EXPECT_EQ(a.cycles.size(), 1u);
    EXPECT_EQ(b.cycles.size(), 2u);
    ASSERT_EQ(host->destroyIOClient(ib), 0);
    EXPECT_EQ(u32(*host, vmic, kAudioDevicePropertyDeviceIsRunning), 0u);
    clock.advance(1'000'000'000);
    auto r = host->deviceCycle(vmic)->runDueCycles(clock.now());
    EXPECT_EQ(r.cyclesRun, 0u);
    EXPECT_FALSE(r.nextDueHostTime);
    EXPECT_EQ(host->stopIOClient(ib), kAudioHardwareBadObjectError);
}

// A client that only copies: what the server's transport does on the cycle thread.
class CopyClient : public IOClient {
public:
    std::vector<float> last = std::vector<float>(4096 * 8);
    bool ioCycle(const CycleInfo& c, const float* in, float* out) noexcept override {
        const size_t n = size_t(c.frames) * c.inputChannels;
        if (in) std::copy(in, in + n, last.begin());
        if (out) std::copy(last.begin(), last.begin() + size_t(c.frames) * c.outputChannels, out);
        return true;
    }
};

TEST_F(VirtualMicCycleTest, TheCycleAllocatesNothing) {
    CopyClient client;
    start(client);
    ASSERT_EQ(step(*host, vmic).cyclesRun, 1u);  // first cycle outside the count
    auto* cycle = host->deviceCycle(vmic);
    const UInt64 period = UInt64(B * 1e9 / 48000.0) + 1;
    AllocationScope scope;
    for (int j = 0; j < 200; ++j) {
        clock.advance(j % 7 == 0 ? 3 * period : period);  // late wake-ups included
        cycle->runDueCycles(clock.now());
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace vesk::test
