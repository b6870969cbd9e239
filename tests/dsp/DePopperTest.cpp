#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "AllocationCounter.h"
#include "DePopper.h"
#include "SignalSupport.h"

namespace {

using nlohmann::json;

std::unique_ptr<PluginProcessor> make(const json& params, int channels) {
    return MakeDePopperPlugin(params, sig::kRate, channels);
}

constexpr size_t kPopFrom = 24000, kPopTo = 24000 + 2880;  // 60 ms from 0.5 s

// A 1 kHz "voice" tone (-30 dBFS by default) with a plosive at 0.5 s: a 70 Hz burst under a
// 60 ms Hann window, `popPeak` at its peak.
std::vector<float> voiceWithPop(unsigned channels, double popPeak = 0.5, double voiceDb = -30.0) {
    const double voice = sig::dbToLin(voiceDb) * std::sqrt(2.0);
    return sig::make(48000, channels, [&](size_t n) {
        float v = sig::sine(n, 1000.0, voice);
        if (n >= kPopFrom && n < kPopTo) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n - kPopFrom) / (kPopTo - kPopFrom));
            v += static_cast<float>(w) * sig::sine(n - kPopFrom, 70.0, popPeak);
        }
        return v;
    });
}

double lowDb(const std::vector<float>& data, unsigned channels, unsigned ch, size_t from, size_t to) {
    return sig::linToDb(sig::rms(sig::bandFiltered(data, channels, ch, 0, 150), 1, 0, from, to));
}

class DePopperBurst : public ::testing::TestWithParam<sig::BlockCase> {};

// The low-frequency burst is turned down; the voice band around it is left at its level.
TEST_P(DePopperBurst, PlosiveBurstIsReduced) {
    const auto bc = GetParam();
    auto popper = make(json::object(), static_cast<int>(bc.channels));
    const auto input = voiceWithPop(bc.channels);
    auto data = input;
    double reportedCut = 0.0;  // the deepest cut the metrics showed, over all blocks
    sig::runBlocks(
        [&](float* b, unsigned n, unsigned c) {
            popper->process(b, n, c);
            reportedCut = std::max(reportedCut, popper->metrics()["gain_reduction_db"].get<double>());
        },
        data, bc.channels, bc.block);
    for (unsigned ch = 0; ch < bc.channels; ++ch) {
        const double change = lowDb(data, bc.channels, ch, kPopFrom, kPopTo) - lowDb(input, bc.channels, ch, kPopFrom, kPopTo);
        EXPECT_LT(change, -4.0);
        // Never deeper than the smallest low-band gain: 1 - (1 - 10^(-14/20)) * 0.85.
        EXPECT_GT(change, sig::linToDb(1.0 - (1.0 - sig::dbToLin(-14.0)) * 0.85) - 0.5);
        const auto hiIn = sig::bandFiltered(input, bc.channels, ch, 500, 2000);
        const auto hiOut = sig::bandFiltered(data, bc.channels, ch, 500, 2000);
        EXPECT_NEAR(sig::linToDb(sig::rms(hiOut, 1, 0, 4800, 48000)), sig::linToDb(sig::rms(hiIn, 1, 0, 4800, 48000)), 0.2);
    }
    // The cut behind the low-band change shows in the metrics while the pop lasts.
    EXPECT_GT(reportedCut, 4.0);
    EXPECT_LE(reportedCut, 14.0 + 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DePopperBurst, ::testing::ValuesIn(sig::standardBlockCases()),
                         [](const auto& info) { return sig::blockCaseName(info.param); });

double popChange(const json& params, double popPeak = 0.5, double voiceDb = -30.0) {
    auto popper = make(params, 1);
    const auto input = voiceWithPop(1, popPeak, voiceDb);
    auto data = input;
    sig::runBlocks(sig::runner(*popper), data, 1, 480);
    return lowDb(data, 1, 0, kPopFrom, kPopTo) - lowDb(input, 1, 0, kPopFrom, kPopTo);
}

TEST(DePopper, SettingsShapeTheCut) {
    const double standard = popChange(json::object());
    EXPECT_NEAR(popChange({{"low_band_mix", 0}}), 0.0, 0.1);  // only the all-pass recombination
    EXPECT_NEAR(popChange({{"reduction_db", 0}}), 0.0, 0.1);
    EXPECT_LT(popChange({{"reduction_db", -30}}), standard - 2.0);
    EXPECT_NEAR(popChange(json::object(), 0.005), 0.0, 0.1);  // below the -28 dB trigger
    // Relative mode: a pop far above the tracked voice level is cut, also a small one over a quiet
    // voice ...
    EXPECT_LT(popChange({{"relative_threshold_enable", 1}}), -3.0);
    EXPECT_LT(popChange({{"relative_threshold_enable", 1}, {"absolute_floor_db", -90}}, 0.05, -50.0), -3.0);
    // ... but nothing quieter than the absolute floor triggers it.
    EXPECT_NEAR(popChange({{"relative_threshold_enable", 1}, {"absolute_floor_db", -24}}, 0.05, -50.0), 0.0, 0.1);
}

TEST(DePopper, SettingsAreSanitisedInPrepare) {
    DePopperPlugin p({{"reduction_db", -40}, {"low_band_hz", 200}, {"process_low_band_hz", 300}}, sig::kRate, 1);
    EXPECT_FLOAT_EQ(DePopperPlugin::configFrom({{"reduction_db", -40}}).reductionDb, -40.0f);  // record unclamped
    EXPECT_FLOAT_EQ(p.processor().settings().reductionDb, -30.0f);
    EXPECT_FLOAT_EQ(p.processor().settings().processLowBandHz, 200.0f);
}

TEST(DePopper, ChannelsBeyondTheSecondAreUntouched) {
    auto popper = make(json::object(), 4);
    auto data = voiceWithPop(4);
    const auto input = data;
    sig::runBlocks(sig::runner(*popper), data, 4, 500);
    for (size_t i = 0; i < 48000; ++i) {
        ASSERT_EQ(data[i * 4 + 2], input[i * 4 + 2]);
        ASSERT_EQ(data[i * 4 + 3], input[i * 4 + 3]);
    }
    EXPECT_LT(lowDb(data, 4, 1, kPopFrom, kPopTo) - lowDb(input, 4, 1, kPopFrom, kPopTo), -4.0);
}

// An update at the same rate keeps the learnt voice level and the filter memories.
TEST(DePopper, UpdateKeepsTheRunningState) {
    auto popper = make({{"relative_threshold_enable", 1}}, 1);
    auto data = voiceWithPop(1);
    sig::runBlocks(sig::runner(*popper), data, 1, 480);
    const double voice = popper->metrics()["voice_db"].get<double>();
    ASSERT_GT(voice, -60.0);
    ASSERT_TRUE(popper->update({{"relative_threshold_enable", 1}, {"hold_ms", 40}}));
    std::vector<float> tiny(48, 0.0f);
    popper->process(tiny.data(), 48, 1);
    EXPECT_NEAR(popper->metrics()["voice_db"].get<double>(), voice, 0.5);
}

TEST(DePopper, ProcessDoesNotAllocate) {
    auto popper = make({{"relative_threshold_enable", 1}}, 2);
    auto data = voiceWithPop(2);
    vesk::test::AllocationScope scope;
    sig::runBlocks(sig::runner(*popper), data, 2, 64);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
