// The shared audio ring between two threads that race over many laps of a small ring: the producer
// writes blocks of changing sizes as they fit, the consumer takes them by read, by peek and skip,
// and by discard. Every frame arrives whole and in order, or was dropped by the consumer's own
// count. Run under ThreadSanitizer too.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ring/FrameRing.h"

namespace vesk::test {
namespace {

constexpr std::uint32_t kChannels = 3;
// Sample values stay exact in a float below 2^24.
constexpr std::uint64_t kFrames = 400000;

float sample(std::uint64_t frame, std::uint32_t channel)
{
    return static_cast<float>(frame * kChannels + channel);
}

TEST(FrameRingConcurrency, EveryFrameArrivesInOrderOverManyLaps)
{
    FrameRing ring(64, kChannels);
    std::thread producer([&ring] {
        std::vector<float> block(37 * kChannels);
        std::uint64_t next = 0;
        std::size_t size = 1;
        while (next < kFrames) {
            const std::size_t n = std::min<std::uint64_t>(size, kFrames - next);
            for (std::size_t i = 0; i < n * kChannels; ++i)
                block[i] = static_cast<float>(next * kChannels + i);
            // A full ring keeps a head of the block; the rest goes again.
            const std::size_t written = ring.write(block.data(), n);
            next += written;
            if (written == 0)
                std::this_thread::yield();
            size = size % 37 + 1;
        }
    });

    std::vector<float> out(29 * kChannels);
    std::uint64_t expected = 0;
    std::uint64_t discarded = 0;
    std::uint64_t idle = 0;
    bool inOrder = true;
    for (std::uint64_t turn = 0; expected < kFrames && inOrder; ++turn) {
        std::size_t taken = 0;
        switch (turn % 5) {
        case 0:
        case 1:
        case 2: {
            const std::size_t want = turn % 29 + 1;
            taken = ring.read(out.data(), want);
            for (std::size_t i = 0; i < taken * kChannels && inOrder; ++i)
                inOrder = out[i] == static_cast<float>(expected * kChannels + i);
            break;
        }
        case 3: {
            const std::size_t level = std::min<std::size_t>(ring.level(), 17);
            for (std::size_t k = 0; k < level && inOrder; ++k) {
                const float* frame = ring.peek(k);
                for (std::uint32_t c = 0; c < kChannels; ++c)
                    inOrder = inOrder && frame[c] == sample(expected + k, c);
            }
            ring.skip(level);
            taken = level;
            break;
        }
        default:
            taken = ring.discard(turn % 3);
            discarded += taken;
            break;
        }
        EXPECT_TRUE(inOrder) << "frame " << expected << " out of place";
        expected += taken;
        if (taken == 0) {
            ++idle;
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(expected, kFrames);
    EXPECT_EQ(ring.level(), 0u);
    EXPECT_GT(discarded, 0u);
    EXPECT_GT(kFrames / ring.capacity(), 1000u) << "laps";
    std::printf("laps %llu, discarded %llu frames, idle turns %llu\n",
                static_cast<unsigned long long>(kFrames / ring.capacity()),
                static_cast<unsigned long long>(discarded), static_cast<unsigned long long>(idle));
}

// As the virtual microphone's node uses it between the device's cycle thread and PipeWire's data
// thread: blocks of a cycle in, all that stands read by peek and skip; every frame arrives once, in
// order, while both run freely.
TEST(FrameRingConcurrency, AWriterAndAReaderPassEveryFrameInOrderThroughPeekAndSkip) {
    FrameRing ring;
    ring.reset(1024, 2);
    constexpr std::size_t kFrames = 400000;
    std::thread writer([&] {
        std::vector<float> block(2 * 96);
        std::size_t next = 0;
        while (next < kFrames) {
            const std::size_t n = std::min<std::size_t>(96, kFrames - next);
            for (std::size_t i = 0; i < n; ++i) block[2 * i] = block[2 * i + 1] = float(next + i);
            const std::size_t written = ring.write(block.data(), n);
            next += written;
            if (written < n) std::this_thread::yield();
        }
    });
    std::size_t expected = 0, wrong = 0;
    while (expected < kFrames) {
        const std::size_t level = ring.level();
        if (level == 0) {
            std::this_thread::yield();
            continue;
        }
        for (std::size_t i = 0; i < level; ++i) {
            const float* f = ring.peek(i);
            wrong += f[0] != float(expected + i) || f[1] != float(expected + i);
        }
        ring.skip(level);
        expected += level;
    }
    writer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(ring.level(), 0u);
}

}  // namespace
}  // namespace vesk::test
