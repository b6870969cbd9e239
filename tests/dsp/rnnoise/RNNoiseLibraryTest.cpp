// The RNNoise build we ship: its built-in model suppresses stationary noise, and once a state has
// run its first frame, further frames touch the heap no more.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "AllocationCounter.h"
#include "rnnoise.h"

namespace {

constexpr int kFrame = 480;

// Pink noise (Paul Kellet's economy filter over white noise) at about the given RMS,
// in RNNoise's 16-bit sample scale.
std::vector<float> pinkNoise(std::size_t samples, float rms, std::uint32_t seed = 12345) {
    std::vector<float> out(samples);
    double b0 = 0, b1 = 0, b2 = 0;
    std::uint32_t state = seed;
    for (auto& s : out) {
        state = state * 1664525u + 1013904223u;
        double white = (static_cast<double>(state >> 8) / double(1u << 24)) * 2.0 - 1.0;
        b0 = 0.99765 * b0 + white * 0.0990460;
        b1 = 0.96300 * b1 + white * 0.2965164;
        b2 = 0.57000 * b2 + white * 1.0526913;
        s = static_cast<float>(b0 + b1 + b2 + white * 0.1848);
    }
    double sum = 0;
    for (float s : out) sum += double(s) * s;
    const double scale = rms / std::sqrt(sum / double(out.size()));
    for (auto& s : out) s = static_cast<float>(s * scale);
    return out;
}

double rms(const float* x, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(n));
}

struct StateDeleter {
    void operator()(DenoiseState* st) const { rnnoise_destroy(st); }
};

}  // namespace

TEST(RNNoiseLibrary, AttenuatesStationaryPinkNoise) {
    std::unique_ptr<DenoiseState, StateDeleter> st(rnnoise_create(nullptr));
    ASSERT_NE(st, nullptr);

    const std::size_t seconds = 4;
    auto input = pinkNoise(seconds * 48000, 0.03f * 32768.0f);  // about -30 dBFS
    std::vector<float> output(input.size());
    for (std::size_t off = 0; off + kFrame <= input.size(); off += kFrame) {
        rnnoise_process_frame(st.get(), output.data() + off, input.data() + off);
    }
    // Judge the last second, once the model has settled on the noise.
    const std::size_t tail = 48000;
    const double in = rms(input.data() + input.size() - tail, tail);
    const double out = rms(output.data() + output.size() - tail, tail);
    const double attenuationDb = 20.0 * std::log10(in / std::max(out, 1e-9));
    EXPECT_GT(attenuationDb, 10.0) << "input rms " << in << ", output rms " << out;
}

TEST(RNNoiseLibrary, FramesAfterTheFirstDoNotAllocate) {
    ASSERT_TRUE(vesk::test::allocationCountingAvailable());
    std::unique_ptr<DenoiseState, StateDeleter> st(rnnoise_create(nullptr));
    ASSERT_NE(st, nullptr);
    auto input = pinkNoise(200 * kFrame, 1000.0f);
    std::vector<float> output(kFrame);

    rnnoise_process_frame(st.get(), output.data(), input.data());  // builds the shared tables

    vesk::test::AllocationScope scope;
    for (std::size_t off = kFrame; off + kFrame <= input.size(); off += kFrame) {
        rnnoise_process_frame(st.get(), output.data(), input.data() + off);
    }
    EXPECT_EQ(scope.count(), 0u);
}
