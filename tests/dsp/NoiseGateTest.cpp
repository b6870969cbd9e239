#include <gtest/gtest.h>

#include <cmath>

#include "AllocationCounter.h"
#include "NoiseGate.h"
#include "SignalSupport.h"

namespace {

using nlohmann::json;

std::unique_ptr<PluginProcessor> make(const json& params, int channels) {
    return MakeNoiseGatePlugin(params, sig::kRate, channels);
}

// Noise of constant magnitude: its level detector value is exactly the magnitude.
std::vector<float> constantLevel(double db, size_t frames, unsigned channels, unsigned seed = 3) {
    sig::Noise noise(seed);
    const float a = sig::dbToLin(db);
    return sig::make(frames, channels, [&](size_t) { return noise.next() < 0 ? -a : a; });
}

double gainDb(const std::vector<float>& out, const std::vector<float>& in, unsigned channels, size_t from, size_t to) {
    return sig::linToDb(sig::rms(out, channels, 0, from, to) / sig::rms(in, channels, 0, from, to));
}

struct RangeCase {
    const char* what;
    json params;
    double levelDb;
    double expectedGainDb;
};

class NoiseGateRange : public ::testing::TestWithParam<sig::BlockCase> {};

// A steady signal below the threshold ends up attenuated by the expander curve: the full range
// once it sits a span (20 dB / ratio, 4..20 dB) below the threshold, part of it inside the span.
TEST_P(NoiseGateRange, SignalBelowThresholdIsAttenuatedByTheRange) {
    const auto bc = GetParam();
    const json fixed = {{"relative_threshold_enable", 0}, {"threshold_db", -40}};
    auto with = [&](json extra) {
        json p = fixed;
        p.update(extra);
        return p;
    };
    const RangeCase cases[] = {
        {"far below: full range", with(json::object()), -70.0, -20.0},
        {"deeper range", with({{"attenuation_db", -45}}), -70.0, -45.0},
        {"half way into a 10 dB span", with(json::object()), -45.0, -10.0},
        {"ratio 8 has a 4 dB span", with({{"expansion_ratio", 8}}), -45.0, -20.0},
        {"ratio 1 has a 20 dB span", with({{"expansion_ratio", 1}}), -50.0, -10.0},
        {"above threshold stays open", with(json::object()), -30.0, 0.0},
        {"knee has no effect", with({{"knee_db", 24}}), -45.0, -10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto gate = make(c.params, static_cast<int>(bc.channels));
        const auto input = constantLevel(c.levelDb, 48000, bc.channels);
        auto data = input;
        sig::runBlocks(sig::runner(*gate), data, bc.channels, bc.block);
        EXPECT_NEAR(gainDb(data, input, bc.channels, 36000, 48000), c.expectedGainDb, 0.2);
        if (bc.channels == 2) {
            EXPECT_DOUBLE_EQ(sig::rms(data, 2, 0, 0, 48000), sig::rms(data, 2, 1, 0, 48000));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, NoiseGateRange, ::testing::ValuesIn(sig::standardBlockCases()),
                         [](const auto& info) { return sig::blockCaseName(info.param); });

// Closed on a quiet background, the gate opens on speech-level input within its attack time and
// the gain is back within 1 dB of unity shortly after (the opening gain glide is 5 ms).
TEST(NoiseGate, OpensOnSpeechWithinItsAttack) {
    for (unsigned channels : {1u, 2u}) {
        auto gate = make({{"relative_threshold_enable", 0}, {"threshold_db", -45}}, static_cast<int>(channels));
        auto quiet = constantLevel(-70, 48000, channels);
        sig::runBlocks(sig::runner(*gate), quiet, channels, 480);
        ASSERT_EQ(gate->metrics()["gate_open"], 0);

        const auto speech = sig::make(4800, channels, [](size_t n) { return sig::speechLike(n, 0.1, 1.0); });
        auto data = speech;
        int openedAtMs = -1;
        for (int ms = 0; ms < 100 && openedAtMs < 0; ++ms) {
            gate->process(data.data() + ms * 48 * channels, 48, channels);
            if (gate->metrics()["gate_open"] == 1) openedAtMs = ms + 1;
        }
        EXPECT_GE(openedAtMs, 1);
        EXPECT_LE(openedAtMs, 6);  // attack_ms default
        sig::runBlocks(sig::runner(*gate), data = speech, channels, 48);
        auto reference = speech;
        EXPECT_GT(gainDb(data, reference, channels, 20 * 48, 30 * 48), -1.0) << channels;
    }
}

// The gate stays open for hold_ms after the level falls below the close threshold.
TEST(NoiseGate, HoldKeepsTheGateOpen) {
    auto closingTimeMs = [](double holdMs) {
        auto gate = make({{"relative_threshold_enable", 0}, {"threshold_db", -40}, {"hold_ms", holdMs}}, 1);
        auto loud = constantLevel(-20, 24000, 1);
        sig::runBlocks(sig::runner(*gate), loud, 1, 48);
        auto quiet = constantLevel(-80, 96000, 1);
        for (int ms = 0; ms < 2000; ++ms) {
            gate->process(quiet.data() + ms * 48, 48, 1);
            if (gate->metrics()["gate_open"] == 0) return ms;
        }
        return -1;
    };
    const int noHold = closingTimeMs(0);
    const int held = closingTimeMs(500);
    ASSERT_GT(noHold, 0);
    EXPECT_NEAR(held - noHold, 500, 2);
}

// With the relative threshold on, the open threshold follows the learnt floor plus the offset,
// never below the absolute floor. The floor may rise only after 1.5 s of learning, quickly while
// it is more than 10 dB low, then with the slow rise time (2.5 x 1500 ms).
TEST(NoiseGate, RelativeThresholdFollowsTheNoiseFloor) {
    auto gate = make({{"relative_threshold_db", 7}, {"absolute_floor_db", -70}}, 1);
    auto background = constantLevel(-60, 48000 * 20, 1);
    sig::runBlocks(sig::runner(*gate), background, 1, 512);
    const auto m = gate->metrics();
    EXPECT_NEAR(m["noise_floor_db"].get<double>(), -60.0, 0.5);
    EXPECT_NEAR(m["effective_threshold_db"].get<double>(), -53.0, 0.5);

    auto quietRoom = make({{"relative_threshold_db", 7}, {"absolute_floor_db", -70}}, 1);
    auto veryQuiet = constantLevel(-85, 48000 * 5, 1);
    sig::runBlocks(sig::runner(*quietRoom), veryQuiet, 1, 512);
    EXPECT_NEAR(quietRoom->metrics()["effective_threshold_db"].get<double>(), -70.0, 1e-3);
}

TEST(NoiseGate, DisabledPassesUntouchedAndFreezesTheState) {
    auto gate = make({{"enable", 0}, {"relative_threshold_enable", 0}}, 2);
    auto data = constantLevel(-70, 9600, 2);
    const auto original = data;
    sig::runBlocks(sig::runner(*gate), data, 2, 256);
    EXPECT_EQ(data, original);
    EXPECT_EQ(gate->metrics()["gate_open"], 1);
    EXPECT_EQ(gate->metrics()["enabled"], 0);
}

// An update keeps the learnt floor and the gate state.
TEST(NoiseGate, UpdateKeepsTheRunningState) {
    auto gate = make({{"relative_threshold_enable", 0}, {"threshold_db", -40}}, 1);
    auto quiet = constantLevel(-70, 48000, 1);
    sig::runBlocks(sig::runner(*gate), quiet, 1, 480);
    ASSERT_TRUE(gate->update({{"relative_threshold_enable", 0}, {"threshold_db", -41}}));
    auto more = constantLevel(-70, 480, 1, 9);
    const auto in = more;
    gate->process(more.data(), 480, 1);
    EXPECT_NEAR(gainDb(more, in, 1, 0, 480), -20.0, 0.2);
}

TEST(NoiseGate, ProcessDoesNotAllocate) {
    auto gate = make(json::object(), 2);
    auto data = sig::make(48000, 2, [](size_t n) { return sig::speechLike(n, 0.1); });
    vesk::test::AllocationScope scope;
    sig::runBlocks(sig::runner(*gate), data, 2, 64);
    gate->process(data.data(), 100, 1);  // a channel-count change re-prepares in place
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
