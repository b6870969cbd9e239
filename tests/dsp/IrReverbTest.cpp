#include <gtest/gtest.h>

#include <cmath>

#include "AllocationCounter.h"
#include "IrReverb.h"
#include "SignalSupport.h"

namespace {

using nlohmann::json;

std::unique_ptr<PluginProcessor> make(const json& params, int channels) {
    return MakeIrReverbPlugin(params, sig::kRate, channels);
}

// Reverberation time (ms) of a response, from the slope of its backward-integrated energy
// between -5 and -25 dB (three times the 20 dB decay time).
double measuredT60Ms(const std::vector<float>& mono) {
    std::vector<double> energy(mono.size() + 1, 0.0);
    for (size_t i = mono.size(); i-- > 0;) energy[i] = energy[i + 1] + static_cast<double>(mono[i]) * mono[i];
    const double total = energy[0];
    size_t at5 = 0, at25 = 0;
    for (size_t i = 0; i < mono.size(); ++i) {
        const double db = 10.0 * std::log10(energy[i] / total + 1e-30);
        if (at5 == 0 && db <= -5.0) at5 = i;
        if (db <= -25.0) {
            at25 = i;
            break;
        }
    }
    return 3.0 * static_cast<double>(at25 - at5) * 1000.0 / sig::kRate;
}

class IrReverbTail : public ::testing::TestWithParam<sig::BlockCase> {};

// An impulse leaves a tail that decays 60 dB in the configured time
// (tail_ms * (2 * decay + 0.35)); with damping 0 every band decays at that rate.
TEST_P(IrReverbTail, ImpulseTailHasTheConfiguredLength) {
    const auto bc = GetParam();
    struct Case {
        double tailMs, decay, expectedT60;
    } cases[] = {{400, 0.5, 540}, {150, 0.3, 142.5}, {1000, 0.6, 1550}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tailMs);
        auto reverb = make({{"mix", 1}, {"tail_ms", c.tailMs}, {"decay", c.decay}, {"damping", 0}, {"width", 1}, {"pre_delay_ms", 0}},
                           static_cast<int>(bc.channels));
        const size_t frames = static_cast<size_t>(c.expectedT60 * 2.5 * sig::kRate / 1000.0);
        std::vector<float> data(frames * bc.channels, 0.0f);
        for (unsigned ch = 0; ch < bc.channels; ++ch) data[ch] = 0.5f;
        sig::runBlocks(sig::runner(*reverb), data, bc.channels, bc.block);
        for (unsigned ch = 0; ch < bc.channels; ++ch) {
            std::vector<float> wet(frames);
            for (size_t i = 1; i < frames; ++i) wet[i] = data[i * bc.channels + ch];
            EXPECT_NEAR(measuredT60Ms(wet), c.expectedT60, 0.15 * c.expectedT60) << "channel " << ch;
            // The tail is there: 100 ms after the impulse it is still audible.
            EXPECT_GT(sig::rms(data, bc.channels, ch, 4800, 5280), 1e-4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, IrReverbTail, ::testing::ValuesIn(sig::standardBlockCases()),
                         [](const auto& info) { return sig::blockCaseName(info.param); });

// The dry signal passes at full level; the wet is added on top after the pre-delay.
TEST(IrReverb, WetIsAddedToAnUntouchedDrySignal) {
    auto reverb = make({{"pre_delay_ms", 20}}, 2);
    std::vector<float> data(2 * 9600, 0.0f);
    data[0] = data[1] = 0.5f;
    sig::runBlocks(sig::runner(*reverb), data, 2, 480);
    EXPECT_FLOAT_EQ(data[0], 0.5f);
    for (size_t i = 1; i < 960; ++i) ASSERT_EQ(data[i * 2], 0.0f) << i;  // nothing before the pre-delay
    EXPECT_GT(sig::rms(data, 2, 0, 960, 9600), 1e-5);
    EXPECT_LT(reverb->metrics()["wet_peak_db"].get<double>(), 0.0);
}

TEST(IrReverb, NeutralAndShapingSettings) {
    // Mix 0 at creation: the block passes untouched, the network does not run.
    auto silent = make({{"mix", 0}}, 2);
    auto data = sig::make(9600, 2, [](size_t n) { return sig::speechLike(n, 0.5); });
    const auto input = data;
    sig::runBlocks(sig::runner(*silent), data, 2, 512);
    EXPECT_EQ(data, input);

    // Width 0: both wet sides equal.
    auto narrow = make({{"width", 0}, {"mix", 1}}, 2);
    std::vector<float> impulse(2 * 9600, 0.0f);
    impulse[0] = 0.5f;  // left only: the network input is the average
    sig::runBlocks(sig::runner(*narrow), impulse, 2, 512);
    for (size_t i = 1; i < 9600; ++i) ASSERT_FLOAT_EQ(impulse[i * 2], impulse[i * 2 + 1]) << i;

    // A mono block gets the left wet side added.
    auto mono = make({{"mix", 1}}, 1);
    std::vector<float> one(9600, 0.0f);
    one[0] = 0.5f;
    sig::runBlocks(sig::runner(*mono), one, 1, 512);
    EXPECT_GT(sig::rms(one, 1, 0, 1, 9600), 1e-4);
}

TEST(IrReverb, DerivedSettings) {
    struct Case {
        json params;
        float t60, highCut;
    } cases[] = {
        {{{"tail_ms", 1200}, {"decay", 0.98}}, 2772.0f, 7600.0f},
        {{{"tail_ms", 10}, {"decay", 0.05}}, 60.0f, 7600.0f},
        {{{"high_cut_hz", 1000}, {"low_cut_hz", 800}}, 80.0f * 1.11f, 1200.0f},
        {{{"high_cut_hz", 1000}, {"low_cut_hz", 900}}, 80.0f * 1.11f, 1300.0f},
    };
    for (const auto& c : cases) {
        IrReverbPlugin p(c.params, sig::kRate, 2);
        EXPECT_NEAR(p.processor().t60Ms(), c.t60, 0.01) << c.params.dump();
        EXPECT_FLOAT_EQ(p.processor().highCutHz(), c.highCut) << c.params.dump();
    }
    IrReverbPlugin longest({{"pre_delay_ms", 60}}, sig::kRate, 2);
    EXPECT_EQ(longest.processor().preDelaySamples(), 2880u);
    EXPECT_EQ(longest.processor().preDelayLength(), 2884u);
    const auto m = longest.metrics();
    EXPECT_EQ(m["latency_ms"], 0.0);
    EXPECT_EQ(m["tap_count"], 8);
}

// An update keeps every delay memory: the tail rings on through it.
TEST(IrReverb, UpdateKeepsTheTail) {
    auto reverb = make({{"mix", 1}, {"tail_ms", 600}}, 1);
    std::vector<float> data(4800, 0.0f);
    data[0] = 0.5f;
    sig::runBlocks(sig::runner(*reverb), data, 1, 480);
    ASSERT_TRUE(reverb->update({{"mix", 1}, {"tail_ms", 600}, {"width", 0.2}}));
    std::vector<float> after(4800, 0.0f);
    sig::runBlocks(sig::runner(*reverb), after, 1, 480);
    EXPECT_GT(sig::rms(after, 1, 0, 0, 480), 0.3 * sig::rms(data, 1, 0, 4320, 4800));
}

// A mix brought to 0 freezes the network; when the mix rises again the network restarts
// silent instead of releasing the tail of the audio from before the freeze.
TEST(IrReverb, RaisingTheMixAfterAFreezeBringsBackNoOldTail) {
    const json on = {{"mix", 1}, {"tail_ms", 1000}, {"decay", 0.9}};
    auto reverb = make(on, 1);
    auto loud = sig::make(9600, 1, [](size_t n) { return sig::speechLike(n, 0.5); });
    sig::runBlocks(sig::runner(*reverb), loud, 1, 480);

    json off = on;
    off["mix"] = 0;
    ASSERT_TRUE(reverb->update(off));
    std::vector<float> silence(24000, 0.0f);
    sig::runBlocks(sig::runner(*reverb), silence, 1, 480);  // the mix glides down, then the network freezes

    ASSERT_TRUE(reverb->update(on));
    std::vector<float> after(9600, 0.0f);
    sig::runBlocks(sig::runner(*reverb), after, 1, 480);
    EXPECT_LT(sig::peak(after, 1, 0, 0, after.size()), 1e-9);

    // The network takes input again at once.
    std::vector<float> impulse(4800, 0.0f);
    impulse[0] = 0.5f;
    sig::runBlocks(sig::runner(*reverb), impulse, 1, 480);
    EXPECT_GT(sig::rms(impulse, 1, 0, 1, 4800), 1e-4);
}

TEST(IrReverb, ProcessDoesNotAllocate) {
    auto reverb = make({{"mix", 0.5}}, 2);
    auto data = sig::make(9600, 2, [](size_t n) { return sig::speechLike(n, 0.5); });
    vesk::test::AllocationScope scope;
    sig::runBlocks(sig::runner(*reverb), data, 2, 64);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
