// The "rnnoise" stage through the processor interface: noise suppression at every device rate,
// one fixed delay whatever the block size, continuous output, and the intensity as a time-aligned
// dry/wet mix.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "RnNoiseApoProcessor.h"
#include "RnNoisePlugin.h"
#include "TestSignals.h"
#include "VeskDsp.h"

using namespace vesk::test;

namespace {

struct HandleDeleter {
    void operator()(VeskDspProcessorHandle* h) const { VeskDsp_DestroyProcessor(h); }
};
using Handle = std::unique_ptr<VeskDspProcessorHandle, HandleDeleter>;

Handle makeStage(const char* params, int rate, int channels) {
    return Handle(VeskDsp_CreateProcessor("rnnoise", params, rate, channels));
}

nlohmann::json metricsOf(VeskDspProcessorHandle* h) { return nlohmann::json::parse(VeskDsp_GetMetricsJson(h)); }

// Runs a whole interleaved signal through the stage in blocks of `block` frames.
std::vector<float> run(VeskDspProcessorHandle* h, std::vector<float> signal, unsigned channels, std::size_t block) {
    const std::size_t frames = signal.size() / channels;
    for (std::size_t off = 0; off < frames; off += block) {
        const auto n = static_cast<std::uint32_t>(std::min(block, frames - off));
        VeskDsp_ProcessInterleaved(h, signal.data() + off * channels, n, channels);
    }
    return signal;
}

// 1 s of pink noise at about -30 dBFS, then 1.5 s of a speech-like signal over the same noise.
// Stereo channels carry the same speech over independent noise.
struct TestInput {
    std::vector<float> speech;  // mono
    std::vector<std::vector<float>> noise;
    std::vector<float> interleaved;
    std::size_t noiseOnly;
};

TestInput makeInput(int rate, unsigned channels) {
    TestInput t;
    const std::size_t frames = static_cast<std::size_t>(rate) * 5 / 2;
    t.noiseOnly = static_cast<std::size_t>(rate);
    t.speech = speechLike(frames, rate, 0.3);
    std::fill(t.speech.begin(), t.speech.begin() + t.noiseOnly, 0.0f);
    t.interleaved.resize(frames * channels);
    for (unsigned c = 0; c < channels; ++c) {
        t.noise.push_back(pinkNoise(frames, 0.03, 1000 + c));
        for (std::size_t i = 0; i < frames; ++i) t.interleaved[i * channels + c] = t.speech[i] + t.noise[c][i];
    }
    return t;
}

class RnNoiseStageMatrix : public ::testing::TestWithParam<std::tuple<int, unsigned>> {};

}  // namespace

// Every block size gives the same output stream (no sample dropped or padded anywhere), the stream
// is continuous from the end of the stage's fixed delay on, noise is suppressed and the voice kept.
TEST_P(RnNoiseStageMatrix, SuppressesNoiseWithOneFixedDelayForEveryBlockSize) {
    const auto [rate, channels] = GetParam();
    const TestInput input = makeInput(rate, channels);
    const std::size_t frames = input.interleaved.size() / channels;

    auto reference = makeStage("{}", rate, static_cast<int>(channels));
    ASSERT_NE(reference, nullptr);
    const double latencyMs = metricsOf(reference.get())["latency_ms"].get<double>();
    const auto latency = static_cast<std::size_t>(std::lround(latencyMs * rate / 1000.0));
    EXPECT_GT(latencyMs, 19.9);
    EXPECT_LT(latencyMs, 40.0);
    const std::vector<float> expected = run(reference.get(), input.interleaved, channels, 480);

    for (std::size_t block : {64, 128, 441, 480, 512, 1024, 2048, 4800, 9000}) {
        SCOPED_TRACE("block " + std::to_string(block));
        auto stage = makeStage("{}", rate, static_cast<int>(channels));
        const std::vector<float> out = run(stage.get(), input.interleaved, channels, block);
        double worst = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, double(std::fabs(out[i] - expected[i])));
        EXPECT_LT(worst, 1e-6);
        EXPECT_DOUBLE_EQ(metricsOf(stage.get())["latency_ms"].get<double>(), latencyMs);
    }

    for (unsigned c = 0; c < channels; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const std::vector<float> in = channel(input.interleaved, channels, c);
        const std::vector<float> out = channel(expected, channels, c);
        // The delay the stage reports is the delay of its output.
        const std::size_t from = input.noiseOnly + latency;
        const std::size_t lag = bestLag(in, out, latency + 200, from, from + static_cast<std::size_t>(rate) / 5);
        EXPECT_NEAR(double(lag), double(latency), 3.0);
        // Stationary noise: judged over the second half of the noise-only part.
        const double noiseIn = rms(input.noise[c], input.noiseOnly / 2, input.noiseOnly);
        const double noiseOut = rms(out, input.noiseOnly / 2 + latency, input.noiseOnly + latency);
        EXPECT_GT(toDb(noiseIn / noiseOut), 10.0);
        // The voice: output level against the clean speech it carries, within 3 dB.
        const double speechIn = rms(input.speech, input.noiseOnly, frames - latency);
        const double speechOut = rms(out, input.noiseOnly + latency, frames);
        EXPECT_NEAR(toDb(speechOut / speechIn), 0.0, 3.0);
        // Continuous: no step beyond the input's own, no run of zeros after the delay.
        EXPECT_LE(maxStep(out, latency, frames), 1.25 * maxStep(in, 0, frames));
        EXPECT_LE(longestZeroRun(out, latency + 1, frames), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndChannels, RnNoiseStageMatrix,
                         ::testing::Combine(::testing::Values(16000, 44100, 48000, 96000), ::testing::Values(1u, 2u)),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "Hz_" +
                                    std::to_string(std::get<1>(info.param)) + "ch";
                         });

TEST(RnNoiseStage, ConvertersNeverRunDryAtAnyRate) {
    // The pre-roll must cover what the converters hold back at every rate and block size.
    for (int rate : {8000, 11025, 22050, 32000, 44100, 88200, 176400, 192000, 384000}) {
        for (unsigned block : {1u, 7u, 333u, 4096u}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, block " + std::to_string(block));
            RnNoisePlugin stage(nlohmann::json::object(), rate, 2);
            ASSERT_TRUE(stage.bridge().initialised());
            auto signal = interleave(speechLike(static_cast<std::size_t>(rate) / 4, rate), 2);
            for (std::size_t off = 0; off < signal.size() / 2; off += block) {
                stage.process(signal.data() + off * 2, static_cast<unsigned>(std::min<std::size_t>(block, signal.size() / 2 - off)), 2);
            }
            EXPECT_EQ(stage.bridge().underruns(), 0u);
            EXPECT_EQ(stage.bridge().dropped(), 0u);
            EXPECT_EQ(stage.adapter().underruns(), 0u);
            EXPECT_EQ(stage.adapter().overflows(), 0u);
        }
    }
}

TEST(RnNoiseStage, At48kHzTheDelayIsTwoFrames) {
    auto stage = makeStage(nullptr, 48000, 1);
    EXPECT_DOUBLE_EQ(metricsOf(stage.get())["latency_ms"].get<double>(), 20.0);
    RnNoisePlugin plugin(nlohmann::json::object(), 48000, 1);
    EXPECT_DOUBLE_EQ(plugin.latencyFrames(), 960.0);
}

TEST(RnNoiseStage, IntensityZeroDelaysTheDrySignalWithoutRunningRnNoise) {
    for (int rate : {44100, 48000}) {
        auto stage = makeStage(R"({"intensity": 0})", rate, 2);
        const auto latency =
            static_cast<std::size_t>(std::lround(metricsOf(stage.get())["latency_ms"].get<double>() * rate / 1000.0));
        const auto in = interleave(mix(speechLike(rate, rate), pinkNoise(rate, 0.03)), 2);
        const auto out = run(stage.get(), in, 2, 441);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const float want = i < latency * 2 ? 0.0f : in[i - latency * 2];
            ASSERT_EQ(out[i], want) << "sample " << i;
        }
        const auto m = metricsOf(stage.get());
        EXPECT_EQ(m["vad_probability"].get<double>(), 0.0);  // RNNoise never ran
        EXPECT_EQ(m["mix"].get<double>(), 0.0);
    }
}

TEST(RnNoiseStage, HalfIntensityMixesTimeAlignedSignals) {
    // A clean voice passes RNNoise almost unchanged, so with dry and wet aligned any intensity
    // gives nearly the same output; a misaligned dry path would comb-filter it.
    const int rate = 44100;
    const auto voice = speechLike(static_cast<std::size_t>(rate) * 2, rate, 0.3);
    auto full = makeStage(R"({"intensity": 1})", rate, 1);
    auto half = makeStage(R"({"intensity": 0.5})", rate, 1);
    const auto a = run(full.get(), voice, 1, 512);
    const auto b = run(half.get(), voice, 1, 512);
    std::vector<float> diff(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) diff[i] = a[i] - b[i];
    const std::size_t from = static_cast<std::size_t>(rate) / 2;
    EXPECT_LT(toDb(rms(diff, from, diff.size()) / rms(a, from, a.size())), -20.0);
}

TEST(RnNoiseStage, RaisingIntensityFromZeroWaitsForTheWetPathThenRamps) {
    const int rate = 48000;
    auto stage = makeStage(R"({"intensity": 0})", rate, 1);
    const auto in = mix(speechLike(static_cast<std::size_t>(rate) * 2, rate), pinkNoise(static_cast<std::size_t>(rate) * 2, 0.03));
    std::vector<float> out = in;
    const std::size_t half = static_cast<std::size_t>(rate);
    for (std::size_t off = 0; off < half; off += 240) VeskDsp_ProcessInterleaved(stage.get(), out.data() + off, 240, 1);
    ASSERT_EQ(VeskDsp_UpdateProcessorParams(stage.get(), R"({"intensity": 1})"), 1);
    // The restarted wet path delivers after the stage's delay; the 10 ms ramp follows.
    VeskDsp_ProcessInterleaved(stage.get(), out.data() + half, 960, 1);
    EXPECT_EQ(metricsOf(stage.get())["mix"].get<double>(), 0.0);
    VeskDsp_ProcessInterleaved(stage.get(), out.data() + half + 960, 240, 1);
    const double midRamp = metricsOf(stage.get())["mix"].get<double>();
    EXPECT_GT(midRamp, 0.3);
    EXPECT_LT(midRamp, 0.7);
    for (std::size_t off = half + 1200; off < out.size(); off += 480) {
        VeskDsp_ProcessInterleaved(stage.get(), out.data() + off, static_cast<std::uint32_t>(std::min<std::size_t>(480, out.size() - off)), 1);
    }
    EXPECT_EQ(metricsOf(stage.get())["mix"].get<double>(), 1.0);
    EXPECT_LE(maxStep(out, 960, out.size()), 1.25 * maxStep(in, 0, in.size()));
    EXPECT_LE(longestZeroRun(out, 961, out.size()), 2u);
}

TEST(RnNoiseStage, ParametersAndLayouts) {
    struct Case {
        const char* params;
        double mix;
        int enabled;
    };
    const Case cases[] = {
        {R"({"intensity": 1.5})", 1.0, 1},  {R"({"intensity": -0.2})", 0.0, 1}, {R"({"intensity": "nan"})", 1.0, 1},
        {R"({"intensity": "inf"})", 1.0, 1}, {R"({"intensity": "0.25"})", 0.25, 1}, {R"({"enable": "off"})", 1.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto stage = makeStage(c.params, 48000, 1);
        const auto m = metricsOf(stage.get());
        EXPECT_NEAR(m["mix"].get<double>(), c.mix, 1e-7);
        EXPECT_EQ(m["enabled"].get<int>(), c.enabled);
        for (const char* key : {"vad_probability", "vad_smooth", "latency_ms"}) EXPECT_TRUE(m.contains(key)) << key;
    }

    // Three channels, and a disabled stage, pass untouched.
    for (const char* params : {"{}", R"({"enable": 0})"}) {
        auto stage = makeStage(params, 44100, 3);
        auto in = interleave(pinkNoise(4410, 0.1), 3);
        auto out = run(stage.get(), in, 3, 441);
        EXPECT_EQ(out, in);
    }

    // A stereo block on a mono stage: the second channel comes out as the input, delayed alike.
    auto mono = makeStage("{}", 48000, 1);
    std::vector<float> in(2 * 4800);
    for (std::size_t i = 0; i < 4800; ++i) {
        in[2 * i] = 0.0f;
        in[2 * i + 1] = static_cast<float>(std::sin(0.01 * double(i)));
    }
    const auto out = run(mono.get(), in, 2, 480);
    for (std::size_t i = 960; i < 4800; ++i) ASSERT_EQ(out[2 * i + 1], in[2 * (i - 960) + 1]) << i;
}

TEST(RnNoiseRing, PushAndPopAreAllOrNothing) {
    Ring ring;
    EXPECT_FALSE(ring.init(0));
    float one = 1.0f;
    EXPECT_FALSE(ring.push(&one, 1));
    ASSERT_TRUE(ring.init(5));
    const float a[] = {1, 2, 3, 4};
    float b[5] = {};
    EXPECT_TRUE(ring.push(a, 4));
    EXPECT_FALSE(ring.push(a, 2));  // only one free
    EXPECT_EQ(ring.size(), 4u);
    EXPECT_FALSE(ring.pop(b, 5));
    EXPECT_TRUE(ring.pop(b, 3));
    EXPECT_EQ(b[2], 3.0f);
    EXPECT_TRUE(ring.push(a, 4));  // wraps
    EXPECT_TRUE(ring.pop(b, 5));
    const float want[] = {4, 1, 2, 3, 4};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b[i], want[i]);
    float s = 9.0f;
    EXPECT_FALSE(ring.pop1(&s));
    EXPECT_TRUE(ring.push(nullptr, 3));  // nothing to push succeeds
    EXPECT_TRUE(ring.pushZeros(2));
    EXPECT_TRUE(ring.pop1(&s));
    EXPECT_EQ(s, 0.0f);
}
