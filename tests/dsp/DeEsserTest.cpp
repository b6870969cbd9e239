#include <gtest/gtest.h>

#include <cmath>

#include "AllocationCounter.h"
#include "DeEsser.h"
#include "SignalSupport.h"

namespace {

using nlohmann::json;

std::unique_ptr<PluginProcessor> make(const json& params, int channels, int rate = sig::kRate) {
    return MakeDeEsserPlugin(params, rate, channels);
}

constexpr size_t kBurstFrom = 24000, kBurstTo = 38400;  // 0.5 s .. 0.8 s

// A 200 Hz tone at -12 dBFS all along, with a sibilant burst (noise band-limited to 6..9 kHz,
// -18 dBFS RMS) from 0.5 s to 0.8 s.
std::vector<float> toneWithSibilant(unsigned channels, double burstDb = -18.0) {
    sig::Noise noise(11);
    auto raw = sig::make(48000, 1, [&](size_t) { return noise.next(); });
    auto band = sig::bandFiltered(raw, 1, 0, 6000.0, 9000.0);
    const double scale = sig::dbToLin(burstDb) / sig::rms(band, 1, 0, 0, band.size());
    const double toneAmp = sig::dbToLin(-12.0) * std::sqrt(2.0);
    return sig::make(48000, channels, [&](size_t n) {
        const bool burst = n >= kBurstFrom && n < kBurstTo;
        return sig::sine(n, 200.0, toneAmp) + (burst ? static_cast<float>(scale) * band[n] : 0.0f);
    });
}

double bandDb(const std::vector<float>& data, unsigned channels, unsigned ch, double lo, double hi, size_t from, size_t to) {
    const auto f = sig::bandFiltered(data, channels, ch, lo, hi);
    return sig::linToDb(sig::rms(f, 1, 0, from, to));
}

class DeEsserBurst : public ::testing::TestWithParam<sig::BlockCase> {};

// The sibilant band is turned down while the burst lasts; the low tone passes at its level.
TEST_P(DeEsserBurst, SibilantBurstIsReducedLowToneIsLeft) {
    const auto bc = GetParam();
    auto esser = make(json::object(), static_cast<int>(bc.channels));
    const auto input = toneWithSibilant(bc.channels);
    auto data = input;
    sig::runBlocks(sig::runner(*esser), data, bc.channels, bc.block);
    const size_t settled = kBurstFrom + 2400;  // 50 ms into the burst
    for (unsigned ch = 0; ch < bc.channels; ++ch) {
        const double hiIn = bandDb(input, bc.channels, ch, 6000, 9000, settled, kBurstTo);
        const double hiOut = bandDb(data, bc.channels, ch, 6000, 9000, settled, kBurstTo);
        EXPECT_LT(hiOut - hiIn, -5.0) << "sibilant band";
        EXPECT_GT(hiOut - hiIn, -10.5) << "never more than max_reduction_db";
        for (auto [from, to] : {std::pair{size_t{4800}, kBurstFrom}, std::pair{settled, kBurstTo}}) {
            const double loIn = bandDb(input, bc.channels, ch, 0, 1000, from, to);
            const double loOut = bandDb(data, bc.channels, ch, 0, 1000, from, to);
            EXPECT_NEAR(loOut, loIn, 0.1) << "low tone " << from;
        }
    }
    EXPECT_GT(esser->metrics()["detector_db"].get<double>(), -240.0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DeEsserBurst, ::testing::ValuesIn(sig::standardBlockCases()),
                         [](const auto& info) { return sig::blockCaseName(info.param); });

// Reduction of the burst band under different settings, in dB (negative).
double burstReduction(const json& params) {
    auto esser = make(params, 1);
    const auto input = toneWithSibilant(1);
    auto data = input;
    sig::runBlocks(sig::runner(*esser), data, 1, 480);
    const size_t settled = kBurstFrom + 2400;
    return bandDb(data, 1, 0, 6000, 9000, settled, kBurstTo) - bandDb(input, 1, 0, 6000, 9000, settled, kBurstTo);
}

TEST(DeEsser, SettingsScaleTheCut) {
    const double full = burstReduction(json::object());
    EXPECT_NEAR(burstReduction({{"max_reduction_db", 0}}), 0.0, 0.05);
    EXPECT_NEAR(burstReduction({{"mix", 0.5}}), full / 2, 0.6);  // the mix scales the cut in dB
    EXPECT_GT(burstReduction({{"threshold_db", -3}}), -0.05);    // burst below the threshold
    EXPECT_LT(burstReduction({{"max_reduction_db", 20}}), full - 3.0);
    // Relative mode judges the burst against the tracked voice and the recent band level.
    EXPECT_LT(burstReduction({{"relative_threshold_enable", 1}}), -3.0);
}

TEST(DeEsser, ThirdChannelPassesUntouched) {
    auto esser = make(json::object(), 3);
    auto data = toneWithSibilant(3);
    const auto input = data;
    sig::runBlocks(sig::runner(*esser), data, 3, 256);
    for (size_t i = 0; i < 48000; ++i) ASSERT_EQ(data[i * 3 + 2], input[i * 3 + 2]) << i;
    EXPECT_LT(bandDb(data, 3, 0, 6000, 9000, kBurstFrom + 2400, kBurstTo) - bandDb(input, 3, 0, 6000, 9000, kBurstFrom + 2400, kBurstTo),
              -5.0);
}

TEST(DeEsser, DetectorCentreIsLimited) {
    EXPECT_FLOAT_EQ(DeEsserPlugin::configFrom({{"center_hz", 20000}}).centerHz, 20000.0f);  // the record is unclamped
    DeEsserPlugin at48k({{"center_hz", 20000}}, 48000, 1);
    EXPECT_FLOAT_EQ(at48k.processor().settings().centerHz, 14000.0f);
    EXPECT_FLOAT_EQ(at48k.processor().detectorCenterHz(), 14000.0f);
    DeEsserPlugin at24k({{"center_hz", 14000}}, 24000, 1);
    EXPECT_FLOAT_EQ(at24k.processor().detectorCenterHz(), 10800.0f);
}

// Switching off through an update fades the processing out over about 10 ms, then the block
// passes untouched.
TEST(DeEsser, DisablingFadesOutThenPasses) {
    auto esser = make(json::object(), 1);
    auto data = toneWithSibilant(1);
    sig::runBlocks(sig::runner(*esser), data, 1, 480);
    ASSERT_TRUE(esser->update({{"enable", 0}}));
    auto after = toneWithSibilant(1);
    sig::runBlocks(sig::runner(*esser), after, 1, 480);
    const auto original = toneWithSibilant(1);
    for (size_t i = 4800; i < 48000; ++i) ASSERT_EQ(after[i], original[i]) << i;
}

TEST(DeEsser, ProcessDoesNotAllocate) {
    auto esser = make({{"relative_threshold_enable", 1}}, 2);
    auto data = toneWithSibilant(2);
    vesk::test::AllocationScope scope;
    sig::runBlocks(sig::runner(*esser), data, 2, 64);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
