// A processor's own reset, for a state gone non-finite: on the processing thread it touches no
// heap, and afterwards the processor plays as a fresh one with the same settings would (the noise
// suppressor keeps what its network learnt, so it is only required to play again). And the
// prepared update: prepared on one thread, applied by the processing thread without the heap.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AllocationCounter.h"
#include "TestSignals.h"
#include "VeskDsp.h"

using namespace vesk::test;
using nlohmann::json;

namespace {

struct Module {
    const char* id;
    json params;
    bool likeFresh;  // after the reset, sample for sample what a fresh processor gives
};

const Module kModules[] = {
    {"de_popper", {{"enable", 1}}, true},
    {"rnnoise", {{"enable", 1}}, false},
    {"eq_chain", {{"enable", 1}, {"bands", {{{"enable", 1}, {"type", "peaking"}, {"freq", 900}, {"gainDb", 6}}}}}, true},
    {"de_esser", {{"enable", 1}}, true},
    {"noise_gate", {{"enable", 1}}, true},
    {"auto_gain", {{"enable", 1}}, true},
    {"compressor", {{"enable", 1}}, true},
    {"reverb_compressor", {{"enable", 1}}, true},
    {"ir_reverb", {{"enable", 1}, {"mix", 0.5}}, true},
    {"limiter", {{"enable", 1}, {"threshold_db", -20}}, true},
};

std::vector<float> testSignal(std::size_t frames, std::uint32_t seed) {
    return interleave(mix(speechLike(frames, 48000, 0.4), pinkNoise(frames, 0.05, seed)), 2);
}

}  // namespace

TEST(ProcessorReset, PlaysAsAFreshProcessorWithoutTouchingTheHeap) {
    ASSERT_TRUE(allocationCountingAvailable());
    const auto history = testSignal(24000, 3);
    const auto after = testSignal(24000, 4);
    for (const auto& m : kModules) {
        SCOPED_TRACE(m.id);
        VeskDspProcessorHandle* used = VeskDsp_CreateProcessor(m.id, m.params.dump().c_str(), 48000, 2);
        VeskDspProcessorHandle* fresh = VeskDsp_CreateProcessor(m.id, m.params.dump().c_str(), 48000, 2);
        ASSERT_NE(used, nullptr);
        ASSERT_NE(fresh, nullptr);
        auto block = history;
        for (std::size_t off = 0; off < 24000; off += 480) VeskDsp_ProcessInterleaved(used, block.data() + off * 2, 480, 2);
        {
            AllocationScope scope;
            VeskDsp_ResetProcessorState(used);
            EXPECT_EQ(scope.count(), 0u);
        }
        auto a = after;
        auto b = after;
        for (std::size_t off = 0; off < 24000; off += 480) {
            VeskDsp_ProcessInterleaved(used, a.data() + off * 2, 480, 2);
            VeskDsp_ProcessInterleaved(fresh, b.data() + off * 2, 480, 2);
        }
        for (float s : a) ASSERT_TRUE(std::isfinite(s));
        if (m.likeFresh) {
            double worst = 0.0;
            for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
            EXPECT_LT(worst, 1e-5);
        } else {
            EXPECT_GT(rms(channel(a, 2, 0), 12000, 24000), 0.01);
        }
        VeskDsp_DestroyProcessor(used);
        VeskDsp_DestroyProcessor(fresh);
    }
}

TEST(ProcessorReset, PreparedUpdateIsAppliedWithoutTheHeap) {
    ASSERT_TRUE(allocationCountingAvailable());
    const auto signal = testSignal(9600, 5);
    for (const auto& m : kModules) {
        SCOPED_TRACE(m.id);
        VeskDspProcessorHandle* h = VeskDsp_CreateProcessor(m.id, m.params.dump().c_str(), 48000, 2);
        ASSERT_NE(h, nullptr);
        json next = m.params;
        next["mix"] = 0.3;  // read by some, ignored by the others
        VeskDspPreparedUpdate* update = VeskDsp_PrepareProcessorUpdate(h, next.dump().c_str());
        ASSERT_NE(update, nullptr);
        auto block = signal;
        {
            AllocationScope scope;
            VeskDsp_ProcessInterleaved(h, block.data(), 4800, 2);
            EXPECT_EQ(VeskDsp_ApplyProcessorUpdate(h, update), 1);
            VeskDsp_ProcessInterleaved(h, block.data() + 9600, 4800, 2);
            EXPECT_EQ(scope.count(), 0u);
        }
        VeskDsp_FreeProcessorUpdate(update);
        VeskDsp_DestroyProcessor(h);
    }
    EXPECT_EQ(VeskDsp_PrepareProcessorUpdate(nullptr, "{}"), nullptr);
    EXPECT_EQ(VeskDsp_ApplyProcessorUpdate(nullptr, nullptr), 0);
    VeskDsp_FreeProcessorUpdate(nullptr);
    VeskDsp_ResetProcessorState(nullptr);
}
