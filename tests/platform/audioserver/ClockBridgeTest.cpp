// The virtual microphone's ring between the server's timer and PipeWire's graph clock, with both
// clocks simulated so that ten minutes of device time pass in a moment: the device writes a cycle
// of B frames whenever its clock says so, the graph reads a quantum whenever its clock says so.
#include "audioserver/ClockBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace vesk::audio {
namespace {

struct Case {
    double ppm;             // the device's clock against the graph's
    std::uint32_t quantum;  // frames the graph reads at once
};

class ClockBridgeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ClockBridgeTest, TenMinutesOfDriftNeverCutAndTheSignalStaysContinuous) {
    const Case c = GetParam();
    constexpr double kRate = 48000.0;
    constexpr std::uint32_t kDeviceFrames = 256;
    constexpr double kTone = 1000.0;
    ClockBridge bridge;
    bridge.reset(16384, 1, kRate, kDeviceFrames);
    const std::size_t target = kDeviceFrames + 2 * std::size_t(c.quantum);

    const double writePeriod = kDeviceFrames / (kRate * (1.0 + c.ppm * 1e-6));
    const double readPeriod = c.quantum / kRate;
    double nextWrite = 0.0, nextRead = 0.0;
    std::uint64_t written = 0;
    std::vector<float> cycle(kDeviceFrames), out(c.quantum);
    ClockBridge::Counters counters;
    float last = 0.0f;
    bool started = false;
    double largestStep = 0.0;
    // A 1 kHz tone on the device's clock: between two output frames it moves by at most
    // 2*pi*f/rate of its amplitude, whatever the small resampling ratio.
    const double allowedStep = 2.0 * M_PI * kTone / kRate * 1.05;
    for (double t = 0.0; t < 600.0;) {
        if (nextWrite <= nextRead) {
            for (std::uint32_t i = 0; i < kDeviceFrames; ++i)
                cycle[i] = float(std::sin(2.0 * M_PI * kTone * double(written + i) / kRate));
            written += kDeviceFrames;
            bridge.ring().write(cycle.data(), kDeviceFrames, std::uint64_t(nextWrite * 1e9));
            t = nextWrite;
            nextWrite += writePeriod;
        } else {
            bridge.read(out.data(), c.quantum, target, std::uint64_t(nextRead * 1e9), false, counters);
            for (float v : out) {
                if (v != 0.0f && !started) started = true;
                if (started) largestStep = std::max(largestStep, double(std::fabs(v - last)));
                last = v;
            }
            t = nextRead;
            nextRead += readPeriod;
        }
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(counters.underflows, 0u);
    EXPECT_EQ(counters.overflows, 0u);
    EXPECT_LE(largestStep, allowedStep) << "a jump in the signal";
    // It learnt the difference of the clocks and holds the ring near its target.
    EXPECT_NEAR(bridge.correctionPpm(), c.ppm, 20.0);
    EXPECT_NEAR(double(bridge.ring().level()), double(target), double(kDeviceFrames + c.quantum) + 200.0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockBridgeTest,
                         ::testing::Values(Case {200, 256}, Case {-200, 256}, Case {200, 1024}, Case {-200, 64},
                                           Case {50, 2048}, Case {2000, 256}, Case {-2000, 1024}, Case {0, 256}));

// The graph leaves the ring with more than its target: its quantum falls (the target with it),
// or it stops reading for a while and goes on where it was. The excess is cut once (counted),
// the level is back at its target within a second, and the correction is again the clocks'
// difference, not pinned at its limit.
struct ExcessCase {
    const char* name;
    double ppm;
    std::uint32_t quantumBefore, quantumAfter;
    double stallSeconds;  // the reader skips this long at the change
};

class ClockBridgeExcessTest : public ::testing::TestWithParam<ExcessCase> {};

TEST_P(ClockBridgeExcessTest, AnExcessTheGraphLeftIsCutOnceAndTheSteeringIsNotWoundUp) {
    const ExcessCase c = GetParam();
    constexpr double kRate = 48000.0;
    constexpr std::uint32_t kDeviceFrames = 256;
    ClockBridge bridge;
    bridge.reset(4 * 16384 + 8 * kDeviceFrames, 1, kRate, kDeviceFrames);
    const double writePeriod = kDeviceFrames / (kRate * (1.0 + c.ppm * 1e-6));
    double nextWrite = 0.0, nextRead = 0.0;
    std::vector<float> cycle(kDeviceFrames, 0.25f), out(16384);
    ClockBridge::Counters before, after;
    constexpr double kChange = 30.0, kEnd = 50.0;
    bool changed = false, skipped = false;
    double levelOneSecondOn = -1;
    for (double t = 0.0; t < kEnd;) {
        const std::uint32_t quantum = t < kChange ? c.quantumBefore : c.quantumAfter;
        if (nextWrite <= nextRead) {
            bridge.ring().write(cycle.data(), kDeviceFrames, std::uint64_t(nextWrite * 1e9));
            t = nextWrite;
            nextWrite += writePeriod;
            continue;
        }
        t = nextRead;
        if (t >= kChange && !changed) {
            changed = true;
            skipped = c.stallSeconds > 0;
            nextRead += c.stallSeconds;
            continue;
        }
        bridge.read(out.data(), quantum, kDeviceFrames + 2 * std::size_t(quantum), std::uint64_t(t * 1e9), skipped,
                    t < kChange ? before : after);
        skipped = false;
        if (levelOneSecondOn < 0 && t >= kChange + c.stallSeconds + 1.0)
            levelOneSecondOn = double(bridge.ring().level());
        nextRead += quantum / kRate;
    }
    const double target = kDeviceFrames + 2.0 * c.quantumAfter;
    EXPECT_EQ(before.overflows + before.underflows, 0u);
    EXPECT_EQ(after.overflows, 1u) << "the excess was not cut once";
    EXPECT_EQ(after.underflows, 0u);
    EXPECT_NEAR(levelOneSecondOn, target, double(kDeviceFrames + c.quantumAfter) + 200.0)
        << "the excess stayed as latency";
    EXPECT_NEAR(bridge.correctionPpm(), c.ppm, 100.0) << "the steering is wound up";
    EXPECT_NEAR(double(bridge.ring().level()), target, double(kDeviceFrames + c.quantumAfter) + 200.0);
}

INSTANTIATE_TEST_SUITE_P(GraphChanges, ClockBridgeExcessTest,
                         ::testing::Values(ExcessCase {"quantum8192to256", 0, 8192, 256, 0.0},
                                           ExcessCase {"quantum4096to64Drift", 200, 4096, 64, 0.0},
                                           ExcessCase {"stalled300ms", -200, 256, 256, 0.3}),
                         [](const ::testing::TestParamInfo<ExcessCase>& info) { return std::string(info.param.name); });

// The graph runs a few cycles without the node once the clocks' difference is learnt (a loaded
// machine): the ring holds those cycles more. The steering reads them away without learning them as
// drift, so what it learnt stays the clocks' difference and the ring does not then run dry.
struct StallCase {
    const char* name;
    double ppm;
    std::uint32_t quantum;
    std::uint32_t cyclesMissed;
};

class ClockBridgeStallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(ClockBridgeStallTest, CyclesTheGraphRanWithoutTheNodeAreNotLearntAsDrift) {
    const StallCase c = GetParam();
    constexpr double kRate = 48000.0;
    constexpr std::uint32_t kDeviceFrames = 256;
    constexpr double kStall = 120.0, kEnd = 150.0;  // the clocks' difference is learnt by then
    const std::size_t target = kDeviceFrames + 2 * std::size_t(c.quantum);
    struct Run {
        std::vector<double> learnt;  // per read from the stall on
        double lowestLevel = 1e9;
        ClockBridge::Counters counters;
        std::size_t endLevel = 0;
    };
    // The same clocks with and without the stall: what the steering learnt differs only by what the
    // stall taught it.
    auto run = [&](std::uint32_t cyclesMissed) {
        Run r;
        ClockBridge bridge;
        bridge.reset(4 * 16384 + 8 * kDeviceFrames, 1, kRate, kDeviceFrames);
        const double writePeriod = kDeviceFrames / (kRate * (1.0 + c.ppm * 1e-6));
        const double readPeriod = c.quantum / kRate;
        double nextWrite = 0.0, nextRead = 0.0;
        std::vector<float> cycle(kDeviceFrames, 0.25f), out(c.quantum);
        bool stalled = false, skipped = false;
        for (double t = 0.0; t < kEnd;) {
            if (nextWrite <= nextRead) {
                bridge.ring().write(cycle.data(), kDeviceFrames, std::uint64_t(nextWrite * 1e9));
                t = nextWrite;
                nextWrite += writePeriod;
                continue;
            }
            t = nextRead;
            if (t >= kStall && !stalled) {
                stalled = true;
                skipped = cyclesMissed > 0;
                nextRead += cyclesMissed * readPeriod;
                continue;
            }
            if (stalled) r.lowestLevel = std::min(r.lowestLevel, double(bridge.ring().level()));
            bridge.read(out.data(), c.quantum, target, std::uint64_t(t * 1e9), skipped, r.counters);
            skipped = false;
            if (stalled) r.learnt.push_back(bridge.clockDifferencePpm());
            nextRead += readPeriod;
        }
        r.endLevel = bridge.ring().level();
        return r;
    };
    const Run quiet = run(0), stalled = run(c.cyclesMissed);
    double worst = 0.0;
    for (std::size_t i = 0; i < std::min(quiet.learnt.size(), stalled.learnt.size()); ++i)
        worst = std::max(worst, std::abs(stalled.learnt[i] - quiet.learnt[i]));
    EXPECT_EQ(stalled.counters.underflows + stalled.counters.overflows, 0u);
    EXPECT_LE(worst, 20.0) << "the stall was learnt as drift";
    // The steering did not take the ring lower than the clocks alone do.
    EXPECT_GE(stalled.lowestLevel, quiet.lowestLevel - double(kDeviceFrames) / 4) << "the ring was steered nearer dry";
    EXPECT_NEAR(double(stalled.endLevel), double(target), double(kDeviceFrames + c.quantum) + 200.0);
}

INSTANTIATE_TEST_SUITE_P(Stalls, ClockBridgeStallTest,
                         ::testing::Values(StallCase {"oneCycle", 200, 256, 1}, StallCase {"twoCycles", 200, 256, 2},
                                           StallCase {"threeCyclesSlow", -2000, 256, 3},
                                           StallCase {"twoCyclesFast", 2000, 256, 2},
                                           StallCase {"oneCycleAt64", 0, 64, 1}, StallCase {"oneCycleAt1024", -200, 1024, 1}),
                         [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// A busy machine wakes the graph's reads and the device's writes late, each by up to a few
// milliseconds on its own (the next one comes on time). No cycle is missed, so the steering learns
// the clocks' difference as it does on a quiet machine.
struct JitterCase {
    const char* name;
    double ppm;
    std::uint32_t quantum;
    double lateMs;  // each read and write comes up to this much after its time, evenly spread
};

class ClockBridgeJitterTest : public ::testing::TestWithParam<JitterCase> {};

TEST_P(ClockBridgeJitterTest, ReadsAndWritesThatWakeLateStillLearnTheClocksDifference) {
    const JitterCase c = GetParam();
    constexpr double kRate = 48000.0;
    constexpr std::uint32_t kDeviceFrames = 256;
    ClockBridge bridge;
    bridge.reset(4 * 16384 + 8 * kDeviceFrames, 1, kRate, kDeviceFrames);
    const std::size_t target = 2 * kDeviceFrames + 2 * std::size_t(c.quantum);
    const double writePeriod = kDeviceFrames / (kRate * (1.0 + c.ppm * 1e-6));
    const double readPeriod = c.quantum / kRate;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> late(0.0, c.lateMs * 1e-3);
    double nextWrite = 0.0, nextRead = 0.0;
    double writeAt = late(random), readAt = late(random);
    std::vector<float> cycle(kDeviceFrames, 0.25f), out(c.quantum);
    ClockBridge::Counters counters;
    for (double t = 0.0; t < 30.0;) {
        if (writeAt <= readAt) {
            bridge.ring().write(cycle.data(), kDeviceFrames, std::uint64_t(writeAt * 1e9));
            t = writeAt;
            nextWrite += writePeriod;
            writeAt = nextWrite + late(random);
        } else {
            bridge.read(out.data(), c.quantum, target, std::uint64_t(readAt * 1e9), false, counters);
            t = readAt;
            nextRead += readPeriod;
            readAt = nextRead + late(random);
        }
    }
    EXPECT_EQ(counters.underflows + counters.overflows, 0u);
    EXPECT_NEAR(bridge.clockDifferencePpm(), c.ppm, 50.0 + std::abs(c.ppm) * 0.05) << "not learnt in 30 s";
}

INSTANTIATE_TEST_SUITE_P(BusyMachine, ClockBridgeJitterTest,
                         ::testing::Values(JitterCase {"slow2000", -2000, 256, 4.0},
                                           JitterCase {"fast2000", 2000, 256, 3.0},
                                           JitterCase {"fast200At64", 200, 64, 1.0},
                                           JitterCase {"slow200", -200, 256, 4.0}),
                         [](const ::testing::TestParamInfo<JitterCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::audio
