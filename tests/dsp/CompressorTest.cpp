#include <gtest/gtest.h>

#include <cmath>

#include "AllocationCounter.h"
#include "Compressor.h"
#include "SignalSupport.h"

namespace {

using nlohmann::json;

std::unique_ptr<PluginProcessor> make(const json& params, int channels) {
    return MakeCompressorPlugin(params, sig::kRate, channels);
}

// A 1 kHz sine whose RMS is `rmsDb`.
std::vector<float> sineAtRms(double rmsDb, double seconds, unsigned channels) {
    const double amp = sig::dbToLin(rmsDb) * std::sqrt(2.0);
    return sig::make(static_cast<size_t>(seconds * sig::kRate), channels, [&](size_t n) { return sig::sine(n, 1000.0, amp); });
}

struct LevelCase {
    const char* what;
    json params;
    double inRmsDb;
    double expectedOutRmsDb;
};

class CompressorLevels : public ::testing::TestWithParam<sig::BlockCase> {};

// Steady sines land where the static curve, ratio and make-up put them.
TEST_P(CompressorLevels, SineSettlesAtTheCurveLevel) {
    const auto bc = GetParam();
    const LevelCase cases[] = {
        {"hard knee 12 dB over, 3:1", {{"knee_db", 0}, {"makeup_db", 0}}, -6.0, -14.0},
        {"defaults: soft knee, 4 dB make-up", json::object(), -9.0, -11.0},
        {"inside the knee", {{"makeup_db", 0}}, -18.0, -18.5},
        {"below threshold, make-up only", json::object(), -30.0, -26.0},
        {"ratio 1 never compresses", {{"ratio", 1}, {"makeup_db", 0}}, -3.0, -3.0},
        {"20:1 hard knee", {{"ratio", 20}, {"knee_db", 0}, {"makeup_db", 0}, {"threshold_db", -30}}, -10.0, -29.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto comp = make(c.params, static_cast<int>(bc.channels));
        auto data = sineAtRms(c.inRmsDb, 1.0, bc.channels);
        sig::runBlocks(sig::runner(*comp), data, bc.channels, bc.block);
        for (unsigned ch = 0; ch < bc.channels; ++ch) {
            const double out = sig::linToDb(sig::rms(data, bc.channels, ch, 24000, 48000));
            EXPECT_NEAR(out, c.expectedOutRmsDb, 0.3) << "channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, CompressorLevels, ::testing::ValuesIn(sig::standardBlockCases()),
                         [](const auto& info) { return sig::blockCaseName(info.param); });

TEST(Compressor, ProcessDoesNotAllocate) {
    auto comp = make(json::object(), 2);
    auto data = sineAtRms(-6.0, 0.2, 2);
    vesk::test::AllocationScope scope;
    sig::runBlocks(sig::runner(*comp), data, 2, 256);
    EXPECT_EQ(scope.count(), 0u);
}

// Channels beyond the second pass untouched, and the first two are compressed as a stereo pair
// (frames are read at the buffer's real width, not as consecutive pairs).
TEST(Compressor, WideBuffersCompressTheFirstPairOnly) {
    const size_t frames = 48000;
    std::vector<float> wide(frames * 4), pair(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const float s = sig::sine(i, 1000.0, 0.7);
        wide[i * 4 + 0] = pair[i * 2 + 0] = s;
        wide[i * 4 + 1] = pair[i * 2 + 1] = 0.5f * s;
        wide[i * 4 + 2] = sig::sine(i, 300.0, 0.9);
        wide[i * 4 + 3] = -0.25f;
    }
    const auto original = wide;
    auto a = make(json::object(), 2);
    auto b = make(json::object(), 2);
    sig::runBlocks(sig::runner(*a), wide, 4, 333);
    sig::runBlocks(sig::runner(*b), pair, 2, 333);
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_FLOAT_EQ(wide[i * 4 + 0], pair[i * 2 + 0]) << i;
        ASSERT_FLOAT_EQ(wide[i * 4 + 1], pair[i * 2 + 1]) << i;
        ASSERT_EQ(wide[i * 4 + 2], original[i * 4 + 2]) << i;
        ASSERT_EQ(wide[i * 4 + 3], original[i * 4 + 3]) << i;
    }
}

// Unlinked stereo detects the average of the two channels: a full-scale left with a silent right
// is compressed as a signal 6 dB lower, and the right channel gets the same gain (stays silent).
TEST(Compressor, UnlinkedStereoUsesTheChannelAverage) {
    auto comp = make({{"link_channels", 0}, {"knee_db", 0}, {"makeup_db", 0}}, 2);
    const double amp = sig::dbToLin(-3.0) * std::sqrt(2.0);
    std::vector<float> data(48000 * 2, 0.0f);
    for (size_t i = 0; i < 48000; ++i) data[i * 2] = sig::sine(i, 1000.0, amp);
    sig::runBlocks(sig::runner(*comp), data, 2, 512);
    // Detector at -9 dB RMS: 9 dB over a -18 dB threshold at 3:1 gives -6 dB.
    EXPECT_NEAR(sig::linToDb(sig::rms(data, 2, 0, 24000, 48000)), -9.0, 0.3);
    EXPECT_EQ(sig::peak(data, 2, 1, 0, 48000), 0.0);
}

TEST(Compressor, MakeupChangeGlidesAndKeepsTheGainState) {
    auto comp = make({{"knee_db", 0}, {"makeup_db", 0}}, 1);
    auto data = sineAtRms(-6.0, 0.5, 1);
    sig::runBlocks(sig::runner(*comp), data, 1, 480);
    ASSERT_TRUE(comp->canUpdate({{"knee_db", 0}, {"makeup_db", 6}}));
    ASSERT_TRUE(comp->update({{"knee_db", 0}, {"makeup_db", 6}}));

    auto after = sineAtRms(-6.0, 0.2, 1);
    const auto input = after;
    sig::runBlocks(sig::runner(*comp), after, 1, 480);
    // First millisecond: still near the old gain (-8 dB), not the new one (-2 dB), nor a reset state (0 dB).
    const double early = sig::linToDb(sig::peak(after, 1, 0, 0, 48)) - sig::linToDb(sig::peak(input, 1, 0, 0, 48));
    EXPECT_LT(early, -6.5);
    const double late = sig::linToDb(sig::rms(after, 1, 0, 4800, 9600) / sig::rms(input, 1, 0, 4800, 9600));
    EXPECT_NEAR(late, -2.0, 0.3);
}

TEST(Compressor, DisabledPassesUntouchedAndMetricsAreEmpty) {
    auto comp = make({{"enable", 0}, {"makeup_db", 12}}, 2);
    auto data = sineAtRms(-6.0, 0.1, 2);
    const auto original = data;
    sig::runBlocks(sig::runner(*comp), data, 2, 100);
    EXPECT_EQ(data, original);
    EXPECT_EQ(comp->metrics().dump(), "{}");
}

// Silence drives the detector to its -180 dB floor; the gain change releases back to 0 dB.
TEST(Compressor, SilenceReleasesTheGainChange) {
    CompressorConfig cfg;
    cfg.kneeDb = 0;
    Compressor c;
    c.prepare(sig::kRate, 1, ParseCompressorFromJson(cfg));
    auto loud = sineAtRms(-3.0, 0.3, 1);
    c.processInterleaved(loud.data(), static_cast<unsigned>(loud.size()), 1);
    EXPECT_LT(c.gainChangeDb(), -5.0);
    std::vector<float> silence(48000 * 2, 0.0f);
    c.processInterleaved(silence.data(), static_cast<unsigned>(silence.size()), 1);
    EXPECT_GT(c.gainChangeDb(), -0.01);
    EXPECT_FLOAT_EQ(c.computeGrDb(-180.0f), 0.0f);
}

TEST(Compressor, ParamsAreClampedAndNonFiniteValuesAreAbsent) {
    const auto cfg = CompressorPlugin::configFrom(
        {{"ratio", 100}, {"threshold_db", "-200 dB"}, {"attack_ms", "inf"}, {"makeup_db", "nan"}, {"sidechain_hpf_hz", 1e300}});
    EXPECT_FLOAT_EQ(cfg.ratio, 40.0f);
    EXPECT_FLOAT_EQ(cfg.thresholdDb, -80.0f);
    EXPECT_FLOAT_EQ(cfg.attackMs, 8.0f);
    EXPECT_FLOAT_EQ(cfg.makeupDb, 4.0f);
    EXPECT_FLOAT_EQ(cfg.sidechainHpfHz, 90.0f);  // 1e300 does not fit a float: absent
}

}  // namespace
