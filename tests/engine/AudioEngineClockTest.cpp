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
#include <memory>
#include <numbers>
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

    // Runs both clocks for the given simulated time; calls observe() after each output block.
    template <typename Observe>
    void run(double seconds, Observe observe)
    {
        const double end = now_ + seconds;
        while (now_ < end) {
            const double nextIn = inTime_ + inBlock_ / inClock_;
            const double nextOut = outTime_ + outBlock_ / outClock_;
            if (nextIn <= nextOut) {
                now_ = inTime_ = nextIn;
                for (auto& s : inBuf_) {
                    s = static_cast<float>(0.5 * std::sin(sinePhase_));
                    sinePhase_ += 2.0 * std::numbers::pi * 440.0 / inClock_;
                }
                sinePhase_ = std::fmod(sinePhase_, 2.0 * std::numbers::pi);
                auto list = monoInput(inBuf_);
                if (skipInput_ > 0)
                    --skipInput_;  // the I/O thread was late: the platform went on without it
                else
                    backend_.cycle(micId_, &list, nullptr, hostTime(), inSampleTime_);
                inSampleTime_ += inBlock_;
            } else {
                now_ = outTime_ = nextOut;
                auto list = stereoOutput(outBuf_);
                if (skipOutput_ > 0) {
                    --skipOutput_;
                } else {
                    backend_.cycle(vmId_, nullptr, &list, hostTime(), outSampleTime_);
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
    std::uint64_t hostTime() const { return static_cast<std::uint64_t>(std::llround(1e9 + now_ * 1e9)); }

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

TEST(AudioEngineClock, FirstBlocksAreSilentUntilTwentyOneMillisecondsAreBuffered)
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
    // 21 ms at 48 kHz is 1008 frames: at least seven 128-frame blocks pass before it is there.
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

}  // namespace
}  // namespace vesk::test
