/*
 * Feeds RuntimeMeters known peaks and delays in sequence and checks each result by number, since a
 * reading depends on the calls before it; MakeRuntimeParamsPayload is checked apart, as exact JSON
 * text.
 */
#include <gtest/gtest.h>

#include "RuntimeMeters.h"

namespace vesk {
namespace {

TEST(RuntimeMeters, WorkedExampleOfTheLevelLaw)
{
    RuntimeMeters m;
    // A rising peak closes 45 percent of the gap: 0 to 0.45, then 0.45 + 0.45 * 0.55 = 0.6975. A
    // falling one keeps 90 percent: 0.6975 * 0.9 = 0.62775.
    EXPECT_NEAR(m.updateLevel(1.0f), 78.99, 0.01);
    EXPECT_FLOAT_EQ(m.smoothedPeak(), 0.45f);
    EXPECT_DOUBLE_EQ(m.updateLevel(1.0f), 100.0);  // clamped
    EXPECT_FLOAT_EQ(m.smoothedPeak(), 0.6975f);
    EXPECT_NEAR(m.updateLevel(0.0f), 96.46, 0.01);
    EXPECT_NEAR(m.smoothedPeak(), 0.62775f, 1e-6);
}

TEST(RuntimeMeters, SilenceDecaysByTenPercentPerTick)
{
    RuntimeMeters m;
    m.updateLevel(0.5f);
    float previous = m.smoothedPeak();
    for (int i = 0; i < 50; ++i) {
        const double level = m.updateLevel(0.0f);
        EXPECT_FLOAT_EQ(m.smoothedPeak(), previous * 0.9f);
        EXPECT_GE(level, 0.0);
        previous = m.smoothedPeak();
    }
    EXPECT_LT(m.updateLevel(0.0f), 5.0);
    RuntimeMeters rest;
    EXPECT_EQ(rest.updateLevel(0.0f), 0.0);
}

TEST(RuntimeMeters, BufferDelayStartsAtTheFirstValueThenSmooths)
{
    RuntimeMeters m;
    EXPECT_DOUBLE_EQ(m.updateBufferDelay(0.0), 0.0);
    // After 0.0 the 10 is taken whole; later values close a fifth of the gap: 10 + 0.2 * 10 = 12,
    // then 12 + 0.2 * 8 = 13.6.
    EXPECT_DOUBLE_EQ(m.updateBufferDelay(10.0), 10.0);
    EXPECT_DOUBLE_EQ(m.updateBufferDelay(20.0), 12.0);
    EXPECT_DOUBLE_EQ(m.updateBufferDelay(20.0), 13.6);
}

TEST(RuntimeMeters, PayloadShape)
{
    const auto p = MakeRuntimeParamsPayload(12.5, 0.25, 3.0, {{"state", "idle"}}, 7);
    EXPECT_EQ(p.dump(),
              R"({"delay":{"bufMs":3.0,"totalMs":0.25},"meter":{"inputPeak":12.5,"outputPeak":12.5},"micTest":{"state":"idle"},)"
              R"("playback":{"underflows":7}})");
}

}  // namespace
}  // namespace vesk
