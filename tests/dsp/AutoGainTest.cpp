#include <gtest/gtest.h>

#include <cmath>

#include "AllocationCounter.h"
#include "AutoGain.h"
#include "SignalSupport.h"

namespace {

using nlohmann::json;

std::unique_ptr<PluginProcessor> make(const json& params, int channels) {
    return MakeAutoGainPlugin(params, sig::kRate, channels);
}

// Speech-like phrases (1.6 s voiced, 0.4 s pause) whose voiced part has an RMS of about `rmsDb`,
// over a -80 dBFS noise bed.
std::vector<float> speechAt(double rmsDb, double seconds, unsigned channels) {
    const double amp = sig::dbToLin(rmsDb + 9.15);
    sig::Noise noise(5);
    return sig::make(static_cast<size_t>(seconds * sig::kRate), channels,
                     [&](size_t n) { return sig::speechPhrases(n, amp) + 1e-4f * noise.next(); });
}

class AutoGainLevels : public ::testing::TestWithParam<sig::BlockCase> {};

// Quiet and loud speech both come out closer to the target level (-42 dB), by about the
// strength-weighted distance (0.7 x).
TEST_P(AutoGainLevels, QuietAndLoudSpeechMoveTowardsTheTarget) {
    const auto bc = GetParam();
    for (double level : {-56.0, -28.0}) {
        SCOPED_TRACE(level);
        auto agc = make(json::object(), static_cast<int>(bc.channels));
        const auto input = speechAt(level, 9.0, bc.channels);  // ends inside a phrase
        auto data = input;
        sig::runBlocks(sig::runner(*agc), data, bc.channels, bc.block);
        const size_t from = 5 * sig::kRate, to = 9 * sig::kRate;
        const double in = sig::linToDb(sig::rms(input, bc.channels, 0, from, to));
        const double out = sig::linToDb(sig::rms(data, bc.channels, 0, from, to));
        EXPECT_NEAR(in, level - 0.8, 0.5);  // the pauses take about 0.8 dB off the average
        EXPECT_LT(std::fabs(out + 42.0), std::fabs(in + 42.0) - 6.0) << "in " << in << " out " << out;
        EXPECT_NEAR(out - in, 0.7 * (-42.0 - in), 2.5);
        EXPECT_EQ(agc->metrics()["frozen"], 0);
        if (bc.channels == 2) {
            EXPECT_DOUBLE_EQ(sig::rms(data, 2, 0, from, to), sig::rms(data, 2, 1, from, to));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, AutoGainLevels, ::testing::ValuesIn(sig::standardBlockCases()),
                         [](const auto& info) { return sig::blockCaseName(info.param); });

// After speech the gain is held for hold_ms, then glides back to 0 dB with silence_return_ms.
TEST(AutoGain, SilenceHoldsThenReturnsToUnity) {
    auto agc = make({{"hold_ms", 500}, {"silence_return_ms", 1000}}, 1);
    auto speech = speechAt(-56.0, 7.0, 1);  // ends inside a phrase
    sig::runBlocks(sig::runner(*agc), speech, 1, 480);
    const double g0 = agc->metrics()["current_gain_db"].get<double>();
    ASSERT_GT(g0, 5.0);

    std::vector<float> silence(480, 0.0f);
    double atHoldEnd = 0;
    for (int block = 1; block <= 150; ++block) {  // 10 ms blocks
        agc->process(silence.data(), 480, 1);
        const auto m = agc->metrics();
        if (block == 45) {
            EXPECT_EQ(m["frozen"], 0);  // still within the 500 ms hold
            atHoldEnd = m["current_gain_db"].get<double>();
        }
        if (block == 150) {
            EXPECT_EQ(m["frozen"], 1);
            // 1 s of silence return after the hold: about one time constant.
            EXPECT_NEAR(m["current_gain_db"].get<double>(), atHoldEnd * std::exp(-1.0), 0.15 * atHoldEnd);
        }
    }
}

TEST(AutoGain, NeutralSettingsLeaveTheSignalUntouched) {
    for (const json& params : {json{{"strength", 0}}, json{{"mix", 0}}, json{{"enable", 0}}}) {
        SCOPED_TRACE(params.dump());
        auto agc = make(params, 2);
        const auto input = speechAt(-56.0, 3.0, 2);
        auto data = input;
        sig::runBlocks(sig::runner(*agc), data, 2, 512);
        EXPECT_EQ(data, input);
        EXPECT_GT(agc->metrics()["speech_level_db"].get<double>(), -70.0);  // analysis keeps running
    }
}

// A gain that would push the block peak over peak_guard_db is pulled back.
TEST(AutoGain, PeakGuardLimitsTheDesiredGain) {
    auto agc = make({{"target_voice_db", -20}, {"strength", 1}, {"peak_guard_db", -6}}, 1);
    // Loud clicks on a quiet voice: the peaks, not the level, decide the gain.
    auto data = speechAt(-45.0, 6.0, 1);
    for (size_t i = 100; i < data.size(); i += 480) data[i] = 0.4f;
    sig::runBlocks(sig::runner(*agc), data, 1, 480);
    const auto m = agc->metrics();
    EXPECT_EQ(m["peak_guard_active"], 1);
    EXPECT_LE(m["desired_gain_db"].get<double>(), -6.0 - sig::linToDb(0.4) + 1e-3);
}

// Six channels: the first two are analysed, all six receive the gain.
TEST(AutoGain, EveryChannelReceivesTheGain) {
    auto agc = make(json::object(), 6);
    const auto input = speechAt(-56.0, 6.0, 6);
    auto data = input;
    sig::runBlocks(sig::runner(*agc), data, 6, 480);
    const size_t from = 5 * sig::kRate, to = 6 * sig::kRate;
    const double g0 = sig::rms(data, 6, 0, from, to) / sig::rms(input, 6, 0, from, to);
    EXPECT_GT(g0, 2.0);
    for (unsigned ch = 1; ch < 6; ++ch) EXPECT_DOUBLE_EQ(sig::rms(data, 6, ch, from, to) / sig::rms(input, 6, ch, from, to), g0);
}

TEST(AutoGain, ExternalVoiceProbabilityRaisesTheConfidence) {
    auto agc = make({{"vad_probability", 1}}, 1);
    std::vector<float> silence(4800, 0.0f);
    sig::runBlocks(sig::runner(*agc), silence, 1, 480);
    EXPECT_GE(agc->metrics()["voice_confidence"].get<double>(), 0.65 - 1e-6);
    ASSERT_TRUE(agc->update(json::object()));
    sig::runBlocks(sig::runner(*agc), silence, 1, 480);
    EXPECT_LT(agc->metrics()["voice_confidence"].get<double>(), 0.1);
}

// An update keeps the learnt speech level, so the gain does not jump back to 0 dB.
TEST(AutoGain, UpdateKeepsTheLearntLevels) {
    auto agc = make(json::object(), 2);
    auto speech = speechAt(-56.0, 6.0, 2);
    sig::runBlocks(sig::runner(*agc), speech, 2, 480);
    const double before = agc->metrics()["current_gain_db"].get<double>();
    ASSERT_TRUE(agc->update({{"gain_up_ms", 3000}}));
    auto more = speechAt(-56.0, 0.1, 2);
    sig::runBlocks(sig::runner(*agc), more, 2, 480);
    EXPECT_NEAR(agc->metrics()["current_gain_db"].get<double>(), before, 1.0);
}

TEST(AutoGain, ProcessDoesNotAllocate) {
    auto agc = make(json::object(), 2);
    auto data = speechAt(-50.0, 1.0, 2);
    vesk::test::AllocationScope scope;
    sig::runBlocks(sig::runner(*agc), data, 2, 64);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
