// The chain host under its real threading: one audio thread processing back to back while the
// control thread reconfigures (in place, rebuilds with crossfades, format changes). Run it in the
// ThreadSanitizer build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../dsp/TestSignals.h"
#include "DspChainHost.h"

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
        if (i % 5 == 4) config["limiter"] = {{"enable", 1}};
        const int rate = (i % 20 == 19) ? 44100 : 48000;
        EXPECT_TRUE(host.configure(config.dump(), rate, 2)) << i;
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
