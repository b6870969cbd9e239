// The chain host under its real threading: one audio thread processing back to back while a
// control thread reconfigures (in place, stages built new with crossfades, format changes). Run it
// in the ThreadSanitizer build as well: the hand-over has no lock, so every access must be ordered
// by the atomics alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../dsp/TestSignals.h"
#include "AllocationCounter.h"
#include "DspChainHost.h"
#include "DspChainHostDrag.h"

using nlohmann::json;

TEST(DspChainHostConcurrency, AudioThreadKeepsRunningWhileTheChainChanges) {
    vesk::DspChainHost host;
    ASSERT_TRUE(host.configure("{}", 48000, 2));

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        auto signal = vesk::test::interleave(vesk::test::pinkNoise(4800, 0.1), 2);
        std::vector<float> block(256 * 2);
        std::size_t offset = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (offset + 256 > 4800) offset = 0;
            std::copy_n(signal.data() + offset * 2, block.size(), block.data());
            host.process(block.data(), 256, 2);
            for (float s : block) {
                if (!std::isfinite(s)) finite = false;
            }
            offset += 256;
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });

    for (int i = 0; i < 60; ++i) {
        json config = {{"rnnoise", {{"enable", 1}, {"intensity", 0.5 + 0.01 * (i % 7)}}},
                       {"eq_chain",
                        {{"enable", 1},
                         {"bands", json::array({{{"enable", 1}, {"freq", 1000 + 100 * (i / 3)}, {"gainDb", 3}}})}}}};
        if (i % 5 == 4) config["limiter"] = {{"enable", 1}, {"lookahead_ms", 1 + i % 3}};
        const int rate = (i % 20 == 19) ? 44100 : 48000;
        EXPECT_TRUE(host.configure(config.dump(), rate, 2)) << i;
        EXPECT_GT(host.fixedDelayFrames(), 0u);  // readable from any thread
        // Let the audio thread run a few blocks between changes, as the coalescer spaces them.
        const long seen = blocks.load();
        while (blocks.load() < seen + 3) std::this_thread::yield();
    }
    stop = true;
    audio.join();
    EXPECT_TRUE(finite.load());
    EXPECT_GT(blocks.load(), 180);
    EXPECT_TRUE(host.isConfigured());
}

// The drag with a real configuring thread: 1000 changes, each taken within two 10 ms blocks,
// while the audio thread runs on without waiting for anything. Every
// block follows the input delayed by the chain's delay, the audio thread allocates nothing, and
// whatever the timing of a hand-over, no step exceeds the input's own.
TEST(DspChainHostConcurrency, DraggedParameterWhileAudioRuns) {
    namespace d = vesk::test::drag;
    ASSERT_TRUE(vesk::test::allocationCountingAvailable());
    vesk::DspChainHost host;
    ASSERT_TRUE(host.configure(d::config(0), d::kRate, d::kChannels));

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> blocks{0};
    struct Result {
        std::size_t badBlocks = 0, firstBad = 0, allocations = 0;
        double worstError = 0.0, worstStep = 0.0;
        bool finite = true;
    } result;
    std::thread audio([&] {
        std::vector<float> block;
        float last = 0.0f;
        for (std::size_t b = 0; !stop.load(std::memory_order_acquire); ++b) {
            d::fillBlock(block, b);
            {
                vesk::test::AllocationScope scope;
                host.process(block.data(), d::kBlock, d::kChannels);
                result.allocations += scope.count();
            }
            const auto m = d::measure(block, b, d::kDelayFrames, last);
            result.finite = result.finite && m.finite;
            if (b >= 2) {
                result.worstError = std::max(result.worstError, m.errorRatio);
                result.worstStep = std::max(result.worstStep, m.maxStep);
                if (m.errorRatio >= 0.1 && result.badBlocks++ == 0) result.firstBad = b;
            }
            blocks.store(b + 1, std::memory_order_release);
        }
    });
    for (std::size_t n = 1; n < d::kBlocks; ++n) {
        // Each change is taken by a block of its own before the next comes (the next block to
        // start after configure() returns takes it), so every change of the drag is heard, as
        // a slider's would be at 10 ms apart; the audio thread never waits for this side.
        const std::size_t seen = blocks.load(std::memory_order_acquire);
        ASSERT_TRUE(host.configure(d::config(n), d::kRate, d::kChannels)) << n;
        while (blocks.load(std::memory_order_acquire) < seen + 2) std::this_thread::yield();
    }
    const std::size_t done = blocks.load();
    while (blocks.load() < done + 3) std::this_thread::yield();  // the last change heard
    stop.store(true, std::memory_order_release);
    audio.join();

    EXPECT_TRUE(result.finite);
    EXPECT_EQ(result.badBlocks, 0u) << "first at block " << result.firstBad << ", worst error " << result.worstError;
    EXPECT_EQ(result.allocations, 0u);
    EXPECT_LE(result.worstStep, 1.1 * d::inputMaxStep());
    EXPECT_EQ(host.fixedDelayFrames(), d::kDelayFrames);
}
