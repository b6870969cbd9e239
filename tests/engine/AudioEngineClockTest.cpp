// The engine's capture and playback steps on two simulated device clocks, stepped by hand: the
// adaptive resampler keeps the ring near its 20 ms target without underflow or overflow while the
// clocks drift apart, follows a step in their ratio, re-primes after an output rate change, and
// plays at output rates far from the input's.
//
// The controller is proportional: a steady clock offset of d (relative) needs a correction of d,
// which the law gives at a fill error of d / 0.025. The fill therefore settles off target by
// 4 % per 1000 ppm of offset; the tests expect that value within ±2 % of the target.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "FakeAudioBackend.h"
#include "VeskAudioEngine.h"

namespace vesk::test {
namespace {

// Input clock at inRate·(1+ppm), output clock at outRate; blocks of the given sizes arrive when
// their device's clock has run a whole block.
class ClockedRig {
public:
    ClockedRig(double inRate, double outRate, std::uint32_t inBlock = 512, std::uint32_t outBlock = 512)
        : inBlock_(inBlock), outBlock_(outBlock)
    {
        FakeDevice mic;
        mic.uid = "SimUSB:Test:0";
        mic.name = "VESK Tarsel K4";
        mic.rates = {{inRate, inRate}};
        mic.nominal = inRate;
        mic.bufferFrames = inBlock;
        micId_ = backend_.add(mic).id;
        FakeDevice vm;
        vm.uid = "VeskVirtualMic:0";
        vm.name = "Vesk Virtual Mic";
        vm.rates = {{44100, 44100}, {48000, 48000}, {96000, 96000}, {192000, 192000}};
        vm.nominal = outRate;
        vm.bufferFrames = outBlock;
        vmId_ = backend_.add(vm).id;
        engine_ = std::make_unique<VeskAudioEngine>(nullptr, backend_, VeskAudioEngine::Options{false});
        // Keep the output device at its own rate: the engine asks it to follow the input.
        backend_.find(vmId_)->rateLagReads = -1;
        ok_ = engine_->start("VeskVirtualMic:0", "SimUSB:Test:0");
        inClock_ = inRate;
        outClock_ = outRate;
        inBuf_.resize(inBlock);
        outBuf_.resize(static_cast<std::size_t>(outBlock) * 2);
    }

    bool started() const { return ok_; }
    VeskAudioEngine& engine() { return *engine_; }
    FakeAudioBackend& backend() { return backend_; }
    AudioObjectID outputDevice() const { return vmId_; }

    void setInputClock(double hz) { inClock_ = hz; }
    // The next n cycles of a device run without the engine.
    void skipInputCycles(int n) { skipInput_ = n; }
    void skipOutputCycles(int n) { skipOutput_ = n; }
    // A new output rate: the device's clock and its nominal rate both change.
    void setOutputRate(double hz)
    {
        outClock_ = hz;
        outSampleTime_ = 0;  // a rate change starts the device's time line again
        backend_.find(vmId_)->nominal = hz;
    }

    // The output device's cycles land this long after the input device's (before the first run).
    void setOutputPhase(double seconds) { outTime_ = inTime_ + seconds; }
    // Every `every`-th input cycle the capture thread wakes this late (less than a cycle): the
    // platform counts nothing, the call keeps its cycle's time stamp, and output cycles in
    // between find the ring without that block.
    void holdInput(int every, double seconds)
    {
        holdEvery_ = every;
        holdSeconds_ = seconds;
    }
    // The input signal: a 440 Hz sine at 0.5 (default), or a ramp that climbs 0.5 every
    // kRampFrames input frames, which the interpolator reproduces exactly, so each output sample
    // tells which input frame it is.
    void useRamp() { ramp_ = true; }
    static constexpr std::uint64_t kRampFrames = 16384;
    // Calls probe() every `period` seconds of simulated time, between device cycles.
    void probeEvery(double period, std::function<void()> probe)
    {
        probePeriod_ = period;
        nextProbe_ = now_ + period;
        probe_ = std::move(probe);
    }

    // With the ramp: from the first frame of the last output block, the time from the input
    // device capturing a frame to the output device playing it (one cycle after its callback);
    // none when the block is silent or the frame lies at the ramp's wrap.
    std::optional<double> lastBlockLatency() const
    {
        const float v = outBuf_[0];
        if (!(v > 0.02f && v < 0.48f))
            return std::nullopt;
        const double position = v / 0.5 * kRampFrames;
        const double generated = static_cast<double>(inFrames_);
        const double behind = std::fmod(generated - position + 64.0 * kRampFrames, static_cast<double>(kRampFrames));
        const double captured = (generated - behind) / inClock_;
        return outTime_ + outBlock_ / outClock_ - captured;
    }

    // Runs both clocks for the given simulated time; calls observe() after each output block.
    template <typename Observe>
    void run(double seconds, Observe observe)
    {
        const double end = now_ + seconds;
        while (now_ < end) {
            const double nextIn = inTime_ + inBlock_ / inClock_;
            const bool held = holdEvery_ > 0 && inCycles_ % holdEvery_ == static_cast<std::uint64_t>(holdEvery_ - 1);
            const double inCall = nextIn + (held ? holdSeconds_ : 0.0);
            const double nextOut = outTime_ + outBlock_ / outClock_;
            if (probe_ && nextProbe_ <= std::min(inCall, nextOut)) {
                now_ = nextProbe_;
                nextProbe_ += probePeriod_;
                probe_();
            } else if (inCall <= nextOut) {
                now_ = inCall;
                inTime_ = nextIn;
                ++inCycles_;
                for (auto& s : inBuf_) {
                    if (ramp_) {
                        s = static_cast<float>(0.5 * static_cast<double>(inFrames_ % kRampFrames) / kRampFrames);
                    } else {
                        s = static_cast<float>(0.5 * std::sin(sinePhase_));
                        sinePhase_ += 2.0 * std::numbers::pi * 440.0 / inClock_;
                    }
                    ++inFrames_;
                }
                sinePhase_ = std::fmod(sinePhase_, 2.0 * std::numbers::pi);
                auto list = monoInput(inBuf_);
                if (skipInput_ > 0)
                    --skipInput_;  // the I/O thread was late: the platform went on without it
                else
                    backend_.cycle(micId_, &list, nullptr, hostTime(inTime_), inSampleTime_);
                inSampleTime_ += inBlock_;
            } else {
                now_ = outTime_ = nextOut;
                auto list = stereoOutput(outBuf_);
                if (skipOutput_ > 0) {
                    --skipOutput_;
                } else {
                    backend_.cycle(vmId_, nullptr, &list, hostTime(outTime_), outSampleTime_);
                    observe(outBuf_);
                }
                outSampleTime_ += outBlock_;
            }
        }
    }
    void run(double seconds)
    {
        run(seconds, [](const std::vector<float>&) {});
    }

private:
    static std::uint64_t hostTime(double t) { return static_cast<std::uint64_t>(std::llround(1e9 + t * 1e9)); }

    FakeAudioBackend backend_;
    AudioObjectID micId_ = 0;
    AudioObjectID vmId_ = 0;
    std::unique_ptr<VeskAudioEngine> engine_;
    bool ok_ = false;
    std::uint32_t inBlock_;
    std::uint32_t outBlock_;
    double inClock_ = 48000;
    double outClock_ = 48000;
    double now_ = 0;
    double inTime_ = 0;
    double outTime_ = 0;
    double sinePhase_ = 0;
    double inSampleTime_ = 0;
    double outSampleTime_ = 0;
    int skipInput_ = 0;
    int skipOutput_ = 0;
    int holdEvery_ = 0;
    double holdSeconds_ = 0;
    std::uint64_t inCycles_ = 0;
    std::uint64_t inFrames_ = 0;
    bool ramp_ = false;
    double probePeriod_ = 0;
    double nextProbe_ = 0;
    std::function<void()> probe_;
    std::vector<float> inBuf_;
    std::vector<float> outBuf_;
};

// Extremes of the smoothed fill, relative to the target, over a stretch of output blocks.
struct FillRange {
    double lo = 1e9;
    double hi = -1e9;
    void add(double relative)
    {
        lo = std::min(lo, relative);
        hi = std::max(hi, relative);
    }
};

double relativeFill(VeskAudioEngine& engine)
{
    return engine.resampler().fillAverage() / engine.resampler().targetFill() - 1.0;
}

TEST(AudioEngineClock, HoldsTheRingNearTargetForTenMinutesOfDrift)
{
    struct Case {
        double ppm;
    };
    for (const Case c : {Case{+1000}, Case{-1000}}) {
        SCOPED_TRACE(c.ppm);
        ClockedRig rig(48000, 48000);
        ASSERT_TRUE(rig.started());
        rig.setInputClock(48000 * (1 + c.ppm * 1e-6));
        rig.run(30.0);  // settling
        const auto underflowsAfterStart = rig.engine().underflows();

        FillRange range;
        std::size_t minRing = SIZE_MAX;
        rig.run(600.0, [&](const std::vector<float>&) {
            range.add(relativeFill(rig.engine()));
            minRing = std::min(minRing, rig.engine().ringFill());
        });
        const double expected = c.ppm * 1e-6 / 0.025;  // ±4 %
        EXPECT_NEAR(range.lo, expected, 0.02);
        EXPECT_NEAR(range.hi, expected, 0.02);
        EXPECT_EQ(rig.engine().underflows(), underflowsAfterStart);
        EXPECT_EQ(rig.engine().droppedSamples(), 0u);
        EXPECT_GT(minRing, 0u);
        EXPECT_NEAR(rig.engine().lastRatio(), 1.0 + c.ppm * 1e-6, 100e-6);
    }
}

TEST(AudioEngineClock, FillReturnsNearTargetAfterAStepInTheClockRatio)
{
    ClockedRig rig(48000, 48000);
    ASSERT_TRUE(rig.started());
    rig.setInputClock(48000 * (1 + 1000e-6));
    rig.run(60.0);
    EXPECT_NEAR(relativeFill(rig.engine()), +0.04, 0.02);
    const auto underflows = rig.engine().underflows();

    rig.setInputClock(48000 * (1 - 1000e-6));  // a step of 2000 ppm
    FillRange during;
    rig.run(30.0, [&](const std::vector<float>&) { during.add(relativeFill(rig.engine())); });
    EXPECT_NEAR(relativeFill(rig.engine()), -0.04, 0.02);
    EXPECT_GT(during.lo, -0.5);  // the ring never ran close to empty
    EXPECT_EQ(rig.engine().underflows(), underflows);
    EXPECT_EQ(rig.engine().droppedSamples(), 0u);
}

TEST(AudioEngineClock, FirstBlocksAreSilentUntilTheTargetFillIsBuffered)
{
    ClockedRig rig(48000, 48000, 256, 128);
    ASSERT_TRUE(rig.started());
    EXPECT_FALSE(rig.engine().primed());
    std::size_t silentBlocks = 0;
    bool sound = false;
    rig.run(0.2, [&](const std::vector<float>& out) {
        const bool silent = std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; });
        if (!sound && silent)
            ++silentBlocks;
        sound = sound || !silent;
    });
    EXPECT_TRUE(rig.engine().primed());
    EXPECT_TRUE(sound);
    // 20 ms at 48 kHz is 960 frames: at least seven 128-frame blocks pass before it is there.
    EXPECT_GE(silentBlocks, 7u);
}

TEST(AudioEngineClock, ReprimesAfterAnOutputRateChange)
{
    ClockedRig rig(48000, 48000);
    ASSERT_TRUE(rig.started());
    rig.run(10.0);
    ASSERT_TRUE(rig.engine().primed());
    const auto underflows = rig.engine().underflows();

    rig.setOutputRate(96000);
    rig.engine().rateWatchStep();
    EXPECT_FALSE(rig.engine().primed());
    EXPECT_EQ(rig.engine().outputRate(), 96000);

    rig.run(20.0);
    EXPECT_TRUE(rig.engine().primed());
    EXPECT_NEAR(rig.engine().resampler().step(), 0.5, 0.001);
    EXPECT_NEAR(relativeFill(rig.engine()), 0.0, 0.02);
    EXPECT_EQ(rig.engine().underflows(), underflows);
    EXPECT_EQ(rig.engine().droppedSamples(), 0u);

    // A second look at the same rate changes nothing.
    rig.engine().rateWatchStep();
    EXPECT_TRUE(rig.engine().primed());
}

// Output rates far from the input's: upsampling by up to 12 (a clamp of the step at 0.5 would
// underflow for ever) and decimation by 3 and 4.
TEST(AudioEngineClock, PlaysAtOutputRatesFarFromTheInputRate)
{
    struct Case {
        double in;
        double out;
        double step;
    };
    for (const Case c : {Case{48000, 96000, 0.5}, Case{48000, 192000, 0.25}, Case{16000, 48000, 1.0 / 3},
                         Case{16000, 192000, 1.0 / 12}, Case{48000, 16000, 1.0}, Case{192000, 44100, 192000.0 / 4 / 44100},
                         Case{44100, 48000, 44100.0 / 48000}}) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        ClockedRig rig(c.in, c.out);
        ASSERT_TRUE(rig.started());
        rig.run(5.0);
        ASSERT_TRUE(rig.engine().primed());
        const auto underflows = rig.engine().underflows();
        FillRange range;
        rig.run(30.0, [&](const std::vector<float>&) { range.add(relativeFill(rig.engine())); });
        EXPECT_EQ(rig.engine().underflows(), underflows);
        EXPECT_EQ(rig.engine().droppedSamples(), 0u);
        EXPECT_NEAR(rig.engine().resampler().step(), c.step, c.step * 0.002);
        EXPECT_GT(range.lo, -0.1);
        EXPECT_LT(range.hi, 0.1);
    }
}

// Cycles that ran without the engine (its I/O thread was late) cost their blocks, not delay: the
// ring's fill, and so the delay through it, is unchanged afterwards.
TEST(AudioEngineClock, MissedCyclesLeaveTheDelayAsItWas)
{
    struct Case {
        const char* name;
        int inputCycles;
        int outputCycles;
    };
    // An input stall longer than the ring's 20 ms must run it dry; one block does not.
    for (const Case c : {Case{"output", 0, 3}, Case{"output, long", 0, 40}, Case{"input", 1, 0}}) {
        SCOPED_TRACE(c.name);
        ClockedRig rig(48000, 48000);
        ASSERT_TRUE(rig.started());
        rig.run(20.0);
        const double before = rig.engine().resampler().fillAverage();
        const auto underflows = rig.engine().underflows();
        rig.skipInputCycles(c.inputCycles);
        rig.skipOutputCycles(c.outputCycles);
        FillRange range;
        rig.run(2.0, [&](const std::vector<float>&) { range.add(relativeFill(rig.engine())); });
        EXPECT_EQ(rig.engine().missedInputFrames(), c.inputCycles * 512u);
        EXPECT_EQ(rig.engine().missedOutputFrames(), c.outputCycles * 512u);
        EXPECT_EQ(rig.engine().underflows(), underflows);
        EXPECT_EQ(rig.engine().droppedSamples(), 0u);
        EXPECT_NEAR(rig.engine().resampler().fillAverage(), before, 0.02 * rig.engine().resampler().targetFill());
        EXPECT_LT(range.hi, 0.05);
        EXPECT_GT(range.lo, -0.05);
    }
}

// A 1 kHz tone through the interpolator lands as a clean 1 kHz tone at twice the rate.
TEST(AudioEngineClock, InterpolatedToneStaysClean)
{
    ClockedRig rig(48000, 96000);
    ASSERT_TRUE(rig.started());
    rig.run(20.0);  // the fill average settles, so the step holds still
    std::vector<float> left;
    rig.run(1.0, [&](const std::vector<float>& out) {
        for (std::size_t i = 0; i < out.size(); i += 2)
            left.push_back(out[i]);
    });
    // Least-squares fit of a 440 Hz sinusoid (the rig's tone) and the residual.
    const double w = 2.0 * std::numbers::pi * 440.0 / 96000.0;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t n = 0; n < left.size(); ++n) {
        const double s = std::sin(w * n), co = std::cos(w * n);
        ss += s * s;
        sc += s * co;
        cc += co * co;
        ys += left[n] * s;
        yc += left[n] * co;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double signal = 0, error = 0;
    for (std::size_t n = 0; n < left.size(); ++n) {
        const double fit = a * std::sin(w * n) + b * std::cos(w * n);
        signal += fit * fit;
        error += (left[n] - fit) * (left[n] - fit);
    }
    EXPECT_NEAR(std::sqrt(a * a + b * b), 0.5, 0.01);
    EXPECT_GT(10.0 * std::log10(signal / error), 60.0);
}

// Gaps in an output carrying the rig's 440 Hz sine: a run of silence (with the steps into and out
// of it) or a step no sine sample makes. Neighbouring findings within a few samples are one gap.
class GapCounter {
public:
    void add(const std::vector<float>& block)
    {
        for (std::size_t i = 0; i < block.size(); i += 2) {
            const float x = block[i];
            ++at_;
            if (!sound_) {
                sound_ = x != 0.0f;
                previous_ = x;
                continue;
            }
            zeros_ = x == 0.0f ? zeros_ + 1 : 0;
            const bool step = std::fabs(x - previous_) > 0.1f;  // the sine moves at most 0.029
            previous_ = x;
            if (step || zeros_ >= 8) {
                if (at_ > lastFinding_ + 8)
                    ++gaps_;
                lastFinding_ = at_;
            }
        }
    }
    std::size_t gaps() const { return gaps_; }

private:
    bool sound_ = false;
    float previous_ = 0.0f;
    std::size_t zeros_ = 0;
    std::size_t at_ = 0;
    std::size_t lastFinding_ = 0;
    std::size_t gaps_ = 0;
};

// A capture thread that wakes half a cycle late every tenth cycle (the platform counts nothing)
// costs no audio at any phase of the virtual microphone's cycle against the microphone's: the
// ring's target leaves room for it. Every gap there is would have to be a counted underflow.
TEST(AudioEngineClock, LateCaptureThreadLosesNothingAtAnyPhase)
{
    for (const double rate : {48000.0, 44100.0}) {
        const double cycle = 512 / rate;
        std::vector<double> phases = {0.0005, 0.0045, 0.009};
        for (double p = 0.0; p < cycle; p += 0.00025)
            phases.push_back(p);
        for (const double phase : phases) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, phase " + std::to_string(phase * 1000) + " ms");
            ClockedRig rig(rate, rate);
            ASSERT_TRUE(rig.started());
            rig.setOutputPhase(phase);
            rig.holdInput(10, cycle / 2);
            GapCounter gaps;
            rig.run(12.0, [&](const std::vector<float>& out) { gaps.add(out); });
            const std::uint64_t counted = rig.engine().underflows() + rig.engine().missedInputFrames() +
                                          rig.engine().missedOutputFrames() + rig.engine().droppedSamples();
            EXPECT_LE(gaps.gaps(), counted) << "a gap no counter explains";
            EXPECT_EQ(rig.engine().underflows(), 0u);
            EXPECT_EQ(gaps.gaps(), 0u);
        }
    }
}

// Underflows forced by a stalled capture thread (and an output thread held back at the same
// time): each primes again where the controller held the fill, so the delay from the microphone
// to the virtual microphone is back at its floor at once (within a few frames and the ratio's
// slow swing), not raised by what the stall left in the ring. The clocks differ by 500 ppm, so
// the fill is held off target.
TEST(AudioEngineClock, LatencyReturnsToItsFloorAfterUnderflows)
{
    struct Case {
        const char* name;
        int inputCycles;
        int outputCycles;
    };
    for (const Case c : {Case{"capture stalled", 4, 0}, Case{"both stalled", 5, 3}, Case{"output held back", 0, 4}}) {
        SCOPED_TRACE(c.name);
        ClockedRig rig(48000, 48000);
        ASSERT_TRUE(rig.started());
        rig.setInputClock(48000 * (1 + 500e-6));
        rig.useRamp();
        rig.setOutputPhase(0.003);
        double latency = 0;
        auto measure = [&](const std::vector<float>&) {
            if (const auto l = rig.lastBlockLatency())
                latency = *l;
        };
        rig.run(30.0, measure);
        const double floor = latency;
        const auto& r = rig.engine().resampler();
        // The fill the controller holds on the continuous time line, half a microphone block, one
        // output cycle and the interpolator's 2.5 frames.
        EXPECT_NEAR(floor, (r.fillAverage() + 256 + 512 + 2.5) / 48000, 0.0003);

        const auto underflows = rig.engine().underflows();
        for (int stall = 0; stall < 5; ++stall) {
            rig.skipInputCycles(c.inputCycles);
            rig.skipOutputCycles(c.outputCycles);
            rig.run(0.5, measure);
            EXPECT_NEAR(latency, floor, 0.0003);
        }
        if (c.inputCycles > 0) {
            EXPECT_GE(rig.engine().underflows(), underflows + 5);
        }
        rig.run(5.0, measure);
        EXPECT_NEAR(latency, floor, 0.0003);
    }
}

// The delay the engine reports (buffers, ring fill and the stages' fixed delays), averaged over
// time as the main loop samples it, is the delay the audio takes through the engine.
TEST(AudioEngineClock, ReportedDelayIsTheMeasuredPath)
{
    ClockedRig rig(48000, 48000);
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.engine().chainHost().configure(
        R"({"limiter":{"enable":1,"lookahead_ms":10,"threshold_db":0,"ceiling_dbFs":0}})", 48000, 2));
    rig.useRamp();
    rig.setOutputPhase(0.004);
    double latency = 0;
    rig.run(10.0, [&](const std::vector<float>&) {
        if (const auto l = rig.lastBlockLatency())
            latency = *l;
    });
    double reported = 0;
    int probes = 0;
    rig.probeEvery(0.00073, [&] {
        reported += rig.engine().processDelayMs();
        ++probes;
    });
    rig.run(5.0);
    ASSERT_GT(probes, 1000);
    EXPECT_GT(latency, 0.040);  // the limiter's 10 ms are in the path
    EXPECT_NEAR(reported / probes, latency * 1000, 1.0);
}

// A capture cycle missed while a stage holds audio (here the limiter's 10 ms look-ahead): the
// missed cycle's silence goes through the chain, so the output has one gap, not a gap and a
// skip of the held audio 10 ms later.
TEST(AudioEngineClock, MissedCaptureCycleIsOneGapThroughTheChain)
{
    ClockedRig rig(48000, 48000);
    ASSERT_TRUE(rig.started());
    ASSERT_TRUE(rig.engine().chainHost().configure(
        R"({"limiter":{"enable":1,"lookahead_ms":10,"threshold_db":0,"ceiling_dbFs":0}})", 48000, 2));
    rig.setOutputPhase(0.002);
    GapCounter gaps;
    rig.run(5.0, [&](const std::vector<float>& out) { gaps.add(out); });
    ASSERT_EQ(gaps.gaps(), 0u);
    rig.skipInputCycles(1);
    rig.run(2.0, [&](const std::vector<float>& out) { gaps.add(out); });
    EXPECT_EQ(rig.engine().missedInputFrames(), 512u);
    EXPECT_EQ(rig.engine().underflows(), 0u);
    EXPECT_EQ(gaps.gaps(), 1u);
}

}  // namespace
}  // namespace vesk::test
