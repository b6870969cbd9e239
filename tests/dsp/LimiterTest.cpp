/*
 * Feeds a limiter generated sines, noise bursts, a step and single pulses, then checks output
 * peaks, delay, parsed settings and in-place updates. Audio tests build a processor with make, let
 * it overwrite an interleaved buffer, and measure that buffer afterwards. Output lags input by the
 * look-ahead, 96 frames at the default 2 ms, so sample comparisons are shifted by that amount.
 * Expected ceilings come from configFrom, which supplies the defaults (threshold -3 dB, ceiling -1
 * dB) and the clamps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AllocationCounter.h"
#include "Limiter.h"
#include "SignalSupport.h"

namespace {

using nlohmann::json;

std::unique_ptr<PluginProcessor> make(const json& params, int channels) {
    return MakeLimiterPlugin(params, sig::kRate, channels);
}

struct PeakCase {
    const char* what;
    json params;
    double inPeakDb;
    double expectedOutPeakDb;
};

class LimiterLevels : public ::testing::TestWithParam<sig::BlockCase> {};

// A steady 1 kHz sine above threshold comes out with its peaks at the threshold (or the ceiling,
// whichever is lower), and nothing ever exceeds the ceiling.
TEST_P(LimiterLevels, SineIsHeldAtThresholdAndNeverOverTheCeiling) {
    const auto bc = GetParam();
    // Each row isolates one stage. With make-up, -10 + 12 = +2 dB reaches the detector and is held
    // at -3; a detector ahead of the make-up would see only -10 and not reduce at all. The trim
    // comes after the gain, so 0 dB is first held at -3 and then lowered to -9.
    const PeakCase cases[] = {
        {"defaults: threshold -3", json::object(), 0.0, -3.0},
        {"threshold above ceiling runs at the ceiling", {{"threshold_db", 0}, {"ceiling_dbFs", -6}}, 0.0, -6.0},
        {"make-up before detection", {{"makeup_db", 12}}, -10.0, -3.0},
        {"trim after the gain", {{"output_trim_db", -6}}, 0.0, -9.0},
        {"below threshold passes", json::object(), -12.0, -12.0},
        {"true-peak detector", {{"true_peak_enable", 1}, {"threshold_db", -6}}, 0.0, -6.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lim = make(c.params, static_cast<int>(bc.channels));
        const double amp = sig::dbToLin(c.inPeakDb);
        auto data = sig::make(48000, bc.channels, [&](size_t n) { return sig::sine(n, 1000.0, amp, 0.3); });
        sig::runBlocks(sig::runner(*lim), data, bc.channels, bc.block);
        const double ceiling = sig::dbToLin(LimiterPlugin::configFrom(c.params).ceilingDbFs);
        for (unsigned ch = 0; ch < bc.channels; ++ch) {
            // The level is read from the second half only, once the gain has settled; the ceiling
            // check below starts at frame 0, so it covers the onset too.
            EXPECT_NEAR(sig::linToDb(sig::peak(data, bc.channels, ch, 24000, 48000)), c.expectedOutPeakDb, 0.1);
            EXPECT_LE(sig::peak(data, bc.channels, ch, 0, 48000), ceiling + 1e-6);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, LimiterLevels, ::testing::ValuesIn(sig::standardBlockCases()),
                         [](const auto& info) { return sig::blockCaseName(info.param); });

// Sudden bursts far over the ceiling, with make-up, slow attack and release settings: the clip
// guard keeps every output sample within the ceiling.
TEST(Limiter, BurstsNeverExceedTheCeiling) {
    for (const json& params : {json::object(), json{{"makeup_db", 24}, {"attack_ms", 20}, {"lookahead_ms", 0}},
                               json{{"ceiling_dbFs", -12}, {"output_trim_db", 6}, {"knee_db", 12}}}) {
        SCOPED_TRACE(params.dump());
        auto lim = make(params, 2);
        sig::Noise noise(7);
        auto data = sig::make(96000, 2, [&](size_t n) {
            // Segments last 2400 frames and every third one is loud: 2400 to 4799, then 9600 to
            // 11999. The two quiet segments between bursts give the gain time to release, so later
            // bursts meet a recovering limiter.
            const bool burst = (n / 2400) % 3 == 1;
            return noise.next() * (burst ? 4.0f : 0.05f);
        });
        sig::runBlocks(sig::runner(*lim), data, 2, 480);
        const double ceiling = sig::dbToLin(LimiterPlugin::configFrom(params).ceilingDbFs);
        EXPECT_LE(sig::peak(data, 2, 0, 0, 96000), ceiling + 1e-6);
        EXPECT_LE(sig::peak(data, 2, 1, 0, 96000), ceiling + 1e-6);
    }
}

// Without the clip guard the look-ahead alone must catch a step: the gain is down before the
// step leaves the delay line.
TEST(Limiter, LookaheadCatchesAStepWithoutTheClipGuard) {
    auto lim = make({{"clip_guard_enable", 0}}, 1);
    // Silence, then a sine of amplitude 2.0, about +6 dB. The 64-frame blocks are shorter than the
    // 96-frame look-ahead, so the warning of the step has to carry across block boundaries.
    auto data = sig::make(24000, 1, [](size_t n) { return n < 4800 ? 0.0f : sig::sine(n, 1000.0, 2.0); });
    sig::runBlocks(sig::runner(*lim), data, 1, 64);
    EXPECT_LT(sig::linToDb(sig::peak(data, 1, 0, 0, 24000)), -3.0 + 0.1);
}

TEST(Limiter, LatencyIsTheLookahead) {
    // At 48 frames per millisecond, 2 ms gives 96 and 10 ms gives 480. In the 10 ms case the pulse
    // leaves at frame 580, in the second 500-frame block, so the delay line must persist between
    // calls.
    for (const auto& [ms, frames] : {std::pair{2.0, 96u}, std::pair{0.0, 0u}, std::pair{10.0, 480u}}) {
        auto lim = make({{"lookahead_ms", ms}}, 1);
        std::vector<float> data(2000, 0.0f);
        data[100] = 0.25f;  // below threshold: only delayed
        sig::runBlocks(sig::runner(*lim), data, 1, 500);
        EXPECT_FLOAT_EQ(data[100 + frames], 0.25f) << ms;
        EXPECT_DOUBLE_EQ(lim->metrics()["latency_ms"].get<double>(), ms);
    }
}

// A limiter made for two channels: a four-channel block leaves channels 3 and 4 untouched and
// undelayed; a one-channel block writes only channel 1.
TEST(Limiter, ChannelCountsOtherThanPrepared) {
    auto lim = make(json::object(), 2);
    std::vector<float> wide(4 * 1000, 0.0f);
    wide[4 * 10 + 0] = 0.5f;
    wide[4 * 10 + 2] = 0.7f;
    wide[4 * 10 + 3] = -0.6f;
    lim->process(wide.data(), 1000, 4);
    EXPECT_FLOAT_EQ(wide[4 * 10 + 2], 0.7f);
    EXPECT_FLOAT_EQ(wide[4 * 10 + 3], -0.6f);
    // Channel 1 is delayed, so its pulse has left frame 10 and reappears at frame 106, unchanged
    // because 0.5 (about -6 dB) is below the threshold.
    EXPECT_FLOAT_EQ(wide[4 * 10 + 0], 0.0f);
    EXPECT_FLOAT_EQ(wide[4 * (10 + 96) + 0], 0.5f);

    auto mono = make(json::object(), 2);
    std::vector<float> one(1000, 0.0f);
    one[10] = 0.5f;
    mono->process(one.data(), 1000, 1);
    EXPECT_FLOAT_EQ(one[106], 0.5f);
}

TEST(Limiter, SettingsAreSanitised) {
    // The threshold is lowered to the ceiling when it lies above it. ceiling_dbFs wins over
    // ceiling_dbfs when both are given. Attack may not outlast the look-ahead, so 5 ms becomes 2,
    // but it stops at 0.1 when the look-ahead is 0. Look-ahead is capped at 10 ms, and the text
    // "nan" yields the default ceiling.
    struct Case {
        json params;
        float threshold, ceiling, attack, lookahead;
    } cases[] = {
        {{{"threshold_db", -1}, {"ceiling_dbFs", -3}}, -3, -3, 0.5f, 2},
        {{{"ceiling_dbFs", -6}, {"ceiling_dbfs", -2}}, -6, -6, 0.5f, 2},
        {{{"ceiling_dbfs", -2}}, -3, -2, 0.5f, 2},
        {{{"attack_ms", 5}, {"lookahead_ms", 2}}, -3, -1, 2, 2},
        {{{"attack_ms", 5}, {"lookahead_ms", 0}}, -3, -1, 0.1f, 0},
        {{{"lookahead_ms", 50}, {"ceiling_dbFs", "nan"}}, -3, -1, 0.5f, 10},
    };
    for (const auto& c : cases) {
        const auto cfg = LimiterPlugin::configFrom(c.params);
        EXPECT_FLOAT_EQ(cfg.thresholdDb, c.threshold) << c.params.dump();
        EXPECT_FLOAT_EQ(cfg.ceilingDbFs, c.ceiling) << c.params.dump();
        EXPECT_FLOAT_EQ(cfg.attackMs, c.attack) << c.params.dump();
        EXPECT_FLOAT_EQ(cfg.lookaheadMs, c.lookahead) << c.params.dump();
    }
}

TEST(Limiter, NoReductionAllowedMeansNoReduction) {
    // The 0.9 sine peaks near -0.9 dB, above both the threshold and the -1 dB ceiling, so the clip
    // guard must be off too for the samples to come through unaltered.
    auto lim = make({{"max_gain_reduction_db", 0}, {"clip_guard_enable", 0}}, 1);
    auto data = sig::make(4800, 1, [](size_t n) { return sig::sine(n, 1000.0, 0.9); });
    auto expected = data;
    sig::runBlocks(sig::runner(*lim), data, 1, 480);
    for (size_t i = 96; i < data.size(); ++i) ASSERT_FLOAT_EQ(data[i], expected[i - 96]) << i;
}

TEST(Limiter, LookaheadChangeIsRefusedOtherChangesKeepTheState) {
    auto lim = make(json::object(), 1);
    auto loud = sig::make(9600, 1, [](size_t n) { return sig::sine(n, 1000.0, 1.0); });
    sig::runBlocks(sig::runner(*lim), loud, 1, 480);
    // This metric is signed: a cut reads as a negative number.
    const double reduction = lim->metrics()["gain_reduction_db"].get<double>();
    EXPECT_NEAR(reduction, -3.0, 0.1);

    // 2.5 ms would need a 120-frame delay instead of 96. The refused update must also leave the
    // limiter usable, as the release change below is applied to the same object.
    EXPECT_FALSE(lim->canUpdate({{"lookahead_ms", 2.5}}));
    EXPECT_FALSE(lim->update({{"lookahead_ms", 2.5}}));
    EXPECT_TRUE(lim->canUpdate({{"release_ms", 500}}));
    ASSERT_TRUE(lim->update({{"release_ms", 500}}));
    // The gain is not reset: the next block of the same sine starts limited.
    auto more = sig::make(480, 1, [](size_t n) { return sig::sine(n + 9600, 1000.0, 1.0); });
    lim->process(more.data(), 480, 1);
    // Measured from frame 0 because the first 96 frames out are the loud sine still held in the
    // delay line; a gain reset to unity would let them through above -2.9 dB.
    EXPECT_LT(sig::linToDb(sig::peak(more, 1, 0, 0, 480)), -2.9);
}

TEST(Limiter, NonFiniteSamplesNeverReachTheGain) {
    auto lim = make(json::object(), 1);
    std::vector<float> data(4800, 0.1f);
    data[100] = std::numeric_limits<float>::quiet_NaN();
    data[200] = std::numeric_limits<float>::infinity();
    sig::runBlocks(sig::runner(*lim), data, 1, 480);
    EXPECT_TRUE(sig::allFinite(data));
    // Long after the bad samples have passed, a steady 0.1 must come out at its own level. A gain
    // that had absorbed a NaN, or stayed cut by the infinity, would show here.
    EXPECT_FLOAT_EQ(data[4000], 0.1f);
}

TEST(Limiter, ProcessDoesNotAllocate) {
    auto lim = make({{"true_peak_enable", 1}, {"adaptive_release", 1}, {"hold_ms", 20}}, 2);
    auto data = sig::make(9600, 2, [](size_t n) { return sig::sine(n, 440.0, 1.5); });
    // Counting starts only after the limiter and the signal exist, since building them may
    // allocate. The 1.5 amplitude keeps the gain reduction working while allocations are counted.
    vesk::test::AllocationScope scope;
    sig::runBlocks(sig::runner(*lim), data, 2, 64);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
