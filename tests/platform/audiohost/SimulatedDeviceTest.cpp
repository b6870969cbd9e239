// Simulated hardware: what a microphone delivers and when, the sink's counters, rate changes with lag.
#include <sndfile.h>

#include <cmath>

#include "HostFixture.h"

namespace vesk::test {
namespace {

constexpr double kPi = 3.141592653589793;

// These tests move the host's clock by hand, so ten seconds of device time need no waiting and the
// number of cycles is exact.
class SimulatedTest : public HostTest {
protected:
    // Runs the device cycle by cycle for `seconds` of host time; returns the client's recording.
    RecordingClient record(AudioHost& h, AudioObjectID dev, double seconds) {
        RecordingClient client;
        IOClientID id = 0;
        EXPECT_EQ(h.createIOClient(dev, &client, {1, 1}, id), 0);
        // Taken before the start, so the recording is measured from the moment the device begins
        // to run.
        const UInt64 end = clock.now() + UInt64(seconds * 1e9);
        EXPECT_EQ(h.startIOClient(id, {1, 1}), 0);
        for (;;) {
            // Each call runs what is due and tells when the next cycle is. Setting the clock
            // exactly to that time keeps every cycle punctual.
            auto r = h.deviceCycle(dev)->runDueCycles(clock.now());
            // A cycle due exactly at the end still runs: with 10 ms cycles the last of 1000 falls
            // on the tenth second.
            if (!r.nextDueHostTime || *r.nextDueHostTime > end) break;
            clock.set(*r.nextDueHostTime);
        }
        // The host was given a pointer to the local recording, so the client has to be destroyed
        // before the function returns.
        EXPECT_EQ(h.destroyIOClient(id), 0);
        return client;
    }
};

TEST_F(SimulatedTest, MicrophoneDeliversAtItsNominalRateWithDrift) {
    // The drift changes how many cycles fit into host time: 10 s * 48000 * 1.001 / 480 = 1001 at
    // +1000 ppm, and 999 at -1000 ppm.
    struct Case {
        double driftPpm;
        size_t cycles;  // in 10 s of host time, 480-frame cycles at 48 kHz
    } cases[] = {{0.0, 1000}, {1000.0, 1001}, {-1000.0, 999}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driftPpm);
        SourceConfig sine;
        sine.frequency = 1000.0;
        sine.amplitude = 0.5;
        HostConfig config;
        config.devices = {micConfig("mic", sine)};
        // 480 frames are exactly 10 ms at 48 kHz, which makes the expected counts whole numbers.
        config.devices[0].bufferFrameSize = 480;
        config.devices[0].driftPpm = c.driftPpm;
        auto host = makeHost(config, false);
        const auto client = record(*host, host->deviceForUID("mic"), 10.0);
        ASSERT_EQ(client.cycles.size(), c.cycles);
        // The signal itself is at the nominal rate, seamless across cycles.
        ASSERT_EQ(client.input.size(), c.cycles * 480);
        // A period has 48 samples and 7 shares no factor with it, so the samples tested pass
        // through all phases. The expected value depends on the frame index alone: drift must not
        // bend the pitch.
        for (size_t i = 0; i < client.input.size(); i += 7)
            ASSERT_NEAR(client.input[i], 0.5 * std::sin(2 * kPi * 1000.0 * double(i) / 48000.0), 1e-4) << i;
        // The clock went from one due time to the next, so no cycle may count as missed.
        EXPECT_EQ(host->deviceCounters(host->deviceForUID("mic"))->missedCycles, 0u);
    }
}

TEST_F(SimulatedTest, MicrophoneFromAWavFileAtTheDevicesRate) {
    // One second of a 441 Hz tone at 44.1 kHz, mono.
    const auto wav = state / "tone.wav";
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<float> tone(44100);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.5 * std::sin(2 * kPi * 441.0 * double(i) / 44100.0));
        ASSERT_EQ(sf_writef_float(f, tone.data(), sf_count_t(tone.size())), sf_count_t(tone.size()));
        // Closing completes the header and flushes the data, so it has to come before the host
        // opens the file.
        sf_close(f);
    }
    SourceConfig src;
    src.kind = SourceConfig::Kind::Wav;
    src.path = wav;
    HostConfig config;
    config.devices = {micConfig("mic", src)};
    // Two device channels on a one-channel file; the recording is then interleaved, with frame i
    // at i * 2 and i * 2 + 1.
    config.devices[0].channels = 2;
    auto host = makeHost(config, false);
    const auto client = record(*host, host->deviceForUID("mic"), 2.0);  // two laps of the file
    // Whole cycles alone are delivered: 2 s hold 187 of 512 frames, which is 95744 of the 96000
    // frames. Hence the allowance of one cycle.
    ASSERT_GE(client.input.size() / 2, 96000u - 512u);
    // Upward zero crossings per second of device frames: 441, looped seamlessly enough to count.
    size_t crossings = 0;
    float peak = 0;
    for (size_t i = 1; i < 48000; ++i) {
        const float prev = client.input[(i - 1) * 2], cur = client.input[i * 2];
        // Counts each period once. If the file were played without conversion, its 44100 samples
        // per second would run at 48000 and give 480 crossings instead of 441.
        crossings += (prev < 0 && cur >= 0) ? 1 : 0;
        peak = std::max(peak, std::fabs(cur));
        ASSERT_EQ(client.input[i * 2], client.input[i * 2 + 1]);  // mono spread to both channels
    }
    EXPECT_NEAR(double(crossings), 441.0, 2.0);
    EXPECT_NEAR(peak, 0.5, 0.02);
    // The second lap repeats the first.
    for (size_t i = 1000; i < 2000; ++i) ASSERT_NEAR(client.input[(48000 + i) * 2], client.input[i * 2], 1e-6);

    // A missing file is a configuration error, reported when the host is made.
    src.path = state / "missing.wav";
    config.devices = {micConfig("mic", src)};
    HostOptions o;
    o.clock = &clock;
    o.config = config;
    std::string error;
    // The host is created directly here, because the error text has to be examined.
    EXPECT_FALSE(AudioHost::create(o, error));
    EXPECT_NE(error.find("missing.wav"), std::string::npos);
}

TEST_F(SimulatedTest, Generators) {
    SourceConfig clicks;
    clicks.kind = SourceConfig::Kind::Clicks;
    clicks.intervalMs = 10.0;
    clicks.amplitude = 0.8;
    SourceConfig noise;
    noise.kind = SourceConfig::Kind::Noise;
    noise.amplitude = 0.3;
    noise.seed = 42;
    SourceConfig silence;
    silence.kind = SourceConfig::Kind::Silence;
    HostConfig config;
    // Both noise devices share one source configuration, seed included.
    config.devices = {micConfig("clicks", clicks), micConfig("noise", noise), micConfig("noise2", noise),
                      micConfig("silence", silence)};
    auto host = makeHost(config, false);

    const auto c = record(*host, host->deviceForUID("clicks"), 0.5);
    // 10 ms are 480 frames at 48 kHz. Each click is a single sample, and the first one falls on
    // frame 0.
    for (size_t i = 0; i < c.input.size(); ++i) ASSERT_EQ(c.input[i], i % 480 == 0 ? 0.8f : 0.0f) << i;

    const auto n1 = record(*host, host->deviceForUID("noise"), 0.2);
    // Recorded after the first noise device, at a later host time. Equal samples therefore show
    // that the noise depends on the seed and not on the clock.
    const auto n2 = record(*host, host->deviceForUID("noise2"), 0.2);
    ASSERT_FALSE(n1.input.empty());
    double energy = 0;
    for (float v : n1.input) {
        ASSERT_LE(std::fabs(v), 0.3f);
        energy += double(v) * v;
    }
    // Uniform values between -0.3 and 0.3 have a root mean square of 0.3 / sqrt(3), about 0.173.
    // Noise that just jumped between the two limits would give 0.3.
    EXPECT_NEAR(std::sqrt(energy / double(n1.input.size())), 0.3 / std::sqrt(3.0), 0.01);  // uniform
    EXPECT_EQ(std::vector<float>(n1.input.begin(), n1.input.begin() + 1000),
              std::vector<float>(n2.input.begin(), n2.input.begin() + 1000));  // same seed, same noise

    const auto s = record(*host, host->deviceForUID("silence"), 0.2);
    // Without this check an empty recording would pass the loop below.
    ASSERT_FALSE(s.input.empty());
    for (float v : s.input) ASSERT_EQ(v, 0.0f);
}

TEST_F(SimulatedTest, SinkCountsWhatItIsGiven) {
    HostConfig config;
    config.devices = {sinkConfig("sink")};
    auto host = makeHost(config, false);
    const AudioObjectID sink = host->deviceForUID("sink");
    RecordingClient player;
    // Even frames carry 0.25 on the left and -0.75 on the right, odd frames are silent. This sets
    // apart the counters for all frames, non-silent frames and the peak.
    player.produce = [](const CycleInfo& c, float* out) {
        for (UInt32 i = 0; i < c.frames; ++i) {
            out[i * 2] = (i % 2 == 0) ? 0.25f : 0.0f;
            out[i * 2 + 1] = (i % 2 == 0) ? -0.75f : 0.0f;
        }
    };
    IOClientID id = 0;
    ASSERT_EQ(host->createIOClient(sink, &player, {1, 1}, id), 0);
    ASSERT_EQ(host->startIOClient(id, {1, 1}), 0);
    for (int j = 0; j < 10; ++j) ASSERT_EQ(step(*host, sink).cyclesRun, 1u);
    // A sink has no input side, so its clients are told of zero input channels.
    EXPECT_EQ(player.cycles.back().inputChannels, 0u);
    const auto counters = *host->sinkCounters(sink);
    EXPECT_EQ(counters.frames, 10u * 512u);
    // Silence is judged by the frame, not by the sample or the cycle: 256 of the 512 frames in
    // each cycle carry sound.
    EXPECT_EQ(counters.nonSilentFrames, 10u * 256u);
    // The peak is an absolute value taken over both channels, here from the negative right one.
    // 0.75 is exact in binary, so plain equality works.
    EXPECT_EQ(counters.peak, 0.75f);
    // The unknown UID gives id 0, for which there are no counters.
    EXPECT_FALSE(host->sinkCounters(host->deviceForUID("nothing")));
}

TEST_F(SimulatedTest, RateChangeTakesEffectAfterTheLag) {
    HostConfig config;
    config.devices = {micConfig("mic")};
    config.devices[0].rateChangeLagMs = 50.0;
    auto host = makeHost(config, false);
    const AudioObjectID mic = host->deviceForUID("mic");
    RecordingClient client;
    IOClientID id = 0;
    ASSERT_EQ(host->createIOClient(mic, &client, {1, 1}, id), 0);
    ASSERT_EQ(host->startIOClient(id, {1, 1}), 0);
    // Runs a few cycles first, so the later return to cycle 0 can be told from a start that never
    // moved.
    for (int j = 0; j < 3; ++j) ASSERT_EQ(step(*host, mic).cyclesRun, 1u);

    EXPECT_EQ(setRate(*host, mic, 22050), kAudioHardwareIllegalOperationError);
    // The rate is a 64-bit float. The literal has four bytes with its terminator, too few for one.
    EXPECT_EQ(host->setPropertyData(mic, addr(kAudioDevicePropertyNominalSampleRate), 0, nullptr, 4, "\0\0\0", {}),
              kAudioHardwareBadPropertySizeError);
    notices.clear();
    // The clock stands still between calls, so the due time can be checked to the nanosecond.
    const UInt64 asked = clock.now();
    ASSERT_EQ(setRate(*host, mic, 96000), 0);
    EXPECT_EQ(rate(*host, mic), 48000.0);  // the hardware has not switched yet
    ASSERT_TRUE(host->nextPendingWorkHostTime());
    EXPECT_EQ(*host->nextPendingWorkHostTime(), asked + 50'000'000);
    clock.set(asked + 49'000'000);
    // One millisecond early: the pending change must stay pending.
    host->runPendingWork();
    EXPECT_EQ(rate(*host, mic), 48000.0);
    clock.set(asked + 50'000'000);
    // The switch is carried out by this call, and a change due exactly now is included.
    host->runPendingWork();
    EXPECT_EQ(rate(*host, mic), 96000.0);
    EXPECT_EQ(countNotices(mic, kAudioDevicePropertyNominalSampleRate), 1u);
    EXPECT_FALSE(host->nextPendingWorkHostTime());
    // The rate change begins a new timeline, the first after the original one, numbered 0.
    EXPECT_EQ(host->timelineEpoch(mic), 1u);

    // The index of the first cycle recorded after the switch.
    const size_t before = client.cycles.size();
    ASSERT_EQ(step(*host, mic).cyclesRun, 1u);
    // The client was not started again, yet its cycles count from 0 on the new timeline.
    EXPECT_EQ(client.cycles[before].cycle, 0u);
    EXPECT_EQ(client.cycles[before].sampleRate, 96000.0);
    // The first cycle comes one buffer after the switch: 512 frames at 96 kHz are 5333333.33 ns,
    // rounded up to 5333334. The small subtraction keeps a whole result from being pushed up by
    // floating-point error.
    EXPECT_EQ(client.cycles[before].hostTime, asked + 50'000'000 + UInt64(std::ceil(512 * 1e9 / 96000.0 - 1e-6)));
    // Asking for the rate it already runs at does nothing.
    notices.clear();
    ASSERT_EQ(setRate(*host, mic, 96000), 0);
    EXPECT_FALSE(host->nextPendingWorkHostTime());
}

TEST_F(SimulatedTest, PropertiesOfASimulatedDevice) {
    HostConfig config;
    auto mic = micConfig("mic");
    mic.channels = 2;
    // The first range is a single rate, written with equal ends; the second is a real span.
    mic.sampleRateRanges = {{44100, 44100}, {8000, 96000}};
    config.devices = {mic};
    auto host = makeHost(config, false);
    const AudioObjectID dev = host->deviceForUID("mic");
    EXPECT_EQ(text(*host, dev, kAudioObjectPropertyName), "mic name");
    EXPECT_EQ(text(*host, dev, kAudioDevicePropertyDeviceUID), "mic");
    EXPECT_EQ(text(*host, dev, kAudioObjectPropertyManufacturer), "VESK");
    EXPECT_EQ(u32(*host, dev, kAudioObjectPropertyClass), UInt32(kAudioDeviceClassID));
    EXPECT_EQ(u32(*host, dev, kAudioDevicePropertyDeviceIsAlive), 1u);
    EXPECT_EQ(u32(*host, dev, kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeInput), 1u);
    AudioValueRange ranges[4] = {};
    UInt32 size = 0;
    ASSERT_EQ(host->getPropertyData(dev, addr(kAudioDevicePropertyAvailableNominalSampleRates), 0, nullptr, sizeof ranges,
                                    size, ranges),
              0);
    // Two ranges of 16 bytes each. The buffer has room for four, so the size shows how many were
    // really written.
    ASSERT_EQ(size, 32u);
    EXPECT_EQ(ranges[1].mMinimum, 8000.0);
    EXPECT_EQ(ranges[1].mMaximum, 96000.0);
    // This rate is refused by a microphone with the default rates, but here it lies between 8000
    // and 96000.
    EXPECT_EQ(setRate(*host, dev, 22050), 0);  // inside a range
    EXPECT_EQ(rate(*host, dev), 22050.0);
    const auto in = ids(*host, dev, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_TRUE(ids(*host, dev, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput).empty());
    AudioStreamBasicDescription f{};
    ASSERT_EQ(host->getPropertyData(in[0], addr(kAudioStreamPropertyVirtualFormat), 0, nullptr, sizeof f, size, &f), 0);
    // The stream's format follows the device's current rate, set just above, not the one it was
    // configured with.
    EXPECT_EQ(f.mSampleRate, 22050.0);
    EXPECT_EQ(f.mChannelsPerFrame, 2u);
    // Two channels of 4-byte samples, interleaved in one frame.
    EXPECT_EQ(f.mBytesPerFrame, 8u);
    EXPECT_EQ(u32(*host, in[0], kAudioStreamPropertyDirection), 1u);
    EXPECT_EQ(u32(*host, in[0], kAudioObjectPropertyOwner), dev);
    bool settable = false;
    EXPECT_EQ(host->isPropertySettable(dev, addr(kAudioDevicePropertyNominalSampleRate), settable), 0);
    EXPECT_TRUE(settable);
    // The variable still holds true from the call before, so false has to be written by this one.
    EXPECT_EQ(host->isPropertySettable(dev, addr(kAudioObjectPropertyName), settable), 0);
    EXPECT_FALSE(settable);
    CFStringRef name = CFSTR("x");
    // The value and its size are well formed, so the refusal is about the property itself.
    EXPECT_EQ(host->setPropertyData(dev, addr(kAudioObjectPropertyName), 0, nullptr, 8, &name, {}),
              kAudioHardwareUnsupportedOperationError);
}

}  // namespace
}  // namespace vesk::test
