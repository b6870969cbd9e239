// The RNNoise build we ship: its built-in model suppresses stationary noise, and once a state has
// run its first frame, further frames touch the heap no more.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "AllocationCounter.h"
#include "TestSignals.h"
#include "rnnoise.h"

using vesk::test::pinkNoise;
using vesk::test::rms;

namespace {

constexpr int kFrame = 480;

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
