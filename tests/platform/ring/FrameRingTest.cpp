// The shared audio ring on one thread: sizing, frames that cross the end of the storage for one,
// two and three channels, a full ring that keeps what fits, and dropping from the front.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "ring/FrameRing.h"

namespace vesk::test {
namespace {

// Frame f of a stream: channel c holds f * channels + c, so any sample out of place shows.
std::vector<float> frames(std::uint64_t first, std::size_t count, std::uint32_t channels)
{
    std::vector<float> out(count * channels);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(first * channels + i);
    return out;
}

TEST(FrameRing, CapacityIsThePowerOfTwoOfFramesNotBelowTheRequest)
{
    struct Case {
        std::size_t minFrames;
        std::uint32_t channels;
        std::size_t capacity;
    };
    for (const Case c : {Case{0, 1, 1}, Case{1, 2, 1}, Case{5, 3, 8}, Case{8, 2, 8}, Case{24000, 2, 32768}}) {
        SCOPED_TRACE(testing::Message() << c.minFrames << " frames of " << c.channels);
        FrameRing ring(c.minFrames, c.channels);
        EXPECT_EQ(ring.capacity(), c.capacity);
        EXPECT_EQ(ring.channels(), c.channels);
        EXPECT_EQ(ring.level(), 0u);
    }
}

TEST(FrameRing, FramesArriveWholeAndInOrderAcrossTheEnd)
{
    struct Case {
        std::uint32_t channels;
        std::size_t writeBlock;  // frames per write
        std::size_t readBlock;   // frames per read
    };
    // Capacity 8: blocks that do not divide it put every frame position at the seam in turn.
    const Case cases[] = {{1, 3, 5}, {1, 8, 8}, {2, 5, 3}, {2, 7, 2}, {3, 3, 7}, {3, 6, 1}};
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, writes of " << c.writeBlock << ", reads of "
                                        << c.readBlock);
        FrameRing ring(8, c.channels);
        std::uint64_t written = 0;
        std::uint64_t read = 0;
        while (read < 20 * ring.capacity()) {
            written += ring.write(frames(written, c.writeBlock, c.channels).data(), c.writeBlock);
            ASSERT_EQ(ring.level(), written - read);
            // In place: every frame held is contiguous and the right one.
            for (std::size_t k = 0; k < ring.level(); ++k) {
                const float* frame = ring.peek(k);
                for (std::uint32_t ch = 0; ch < c.channels; ++ch)
                    ASSERT_EQ(frame[ch], static_cast<float>((read + k) * c.channels + ch)) << "peek " << k;
            }
            std::vector<float> out(c.readBlock * c.channels);
            const std::size_t n = ring.read(out.data(), c.readBlock);
            ASSERT_EQ(n, std::min<std::uint64_t>(c.readBlock, written - read));
            out.resize(n * c.channels);
            ASSERT_EQ(out, frames(read, n, c.channels));
            read += n;
        }
    }
}

TEST(FrameRing, AFullRingKeepsWhatFitsAndSaysSo)
{
    FrameRing ring(8, 2);
    EXPECT_EQ(ring.write(frames(0, 6, 2).data(), 6), 6u);
    float out[16] = {};
    EXPECT_EQ(ring.read(out, 4), 4u);
    EXPECT_EQ(ring.write(frames(6, 8, 2).data(), 8), 6u) << "6 frames free";
    EXPECT_EQ(ring.level(), 8u);
    EXPECT_EQ(ring.write(frames(12, 1, 2).data(), 1), 0u);
    EXPECT_EQ(ring.read(out, 9), 8u);
    EXPECT_EQ(std::vector<float>(out, out + 16), frames(4, 8, 2)) << "frames 12 and 13 were dropped, not 4 to 11";
    EXPECT_EQ(ring.read(out, 1), 0u);
}

TEST(FrameRing, DiscardAndSkipDropFromTheFront)
{
    FrameRing ring(8, 3);
    ASSERT_EQ(ring.write(frames(0, 7, 3).data(), 7), 7u);
    EXPECT_EQ(ring.discard(2), 2u);
    EXPECT_EQ(ring.peek(0)[0], 6.0f);
    ring.skip(3);
    EXPECT_EQ(ring.level(), 2u);
    EXPECT_EQ(ring.peek(0)[0], 15.0f);
    EXPECT_EQ(ring.discard(5), 2u) << "only what is there";
    ring.skip(1);
    EXPECT_EQ(ring.level(), 0u) << "skip stops at the level";
    EXPECT_EQ(ring.discard(1), 0u);
    // The counts stay in step: the next frames are read as written.
    ASSERT_EQ(ring.write(frames(7, 8, 3).data(), 8), 8u);
    float out[24] = {};
    EXPECT_EQ(ring.read(out, 8), 8u);
    EXPECT_EQ(std::vector<float>(out, out + 24), frames(7, 8, 3));
}

TEST(FrameRing, ResetEmptiesAndResizes)
{
    FrameRing ring(4, 1);
    ASSERT_EQ(ring.write(frames(0, 3, 1).data(), 3), 3u);
    ring.reset(16, 2);
    EXPECT_EQ(ring.level(), 0u);
    EXPECT_EQ(ring.capacity(), 16u);
    EXPECT_EQ(ring.write(frames(0, 16, 2).data(), 16), 16u);
    float out[32] = {};
    EXPECT_EQ(ring.read(out, 16), 16u);
    EXPECT_EQ(std::vector<float>(out, out + 32), frames(0, 16, 2));
}

}  // namespace
}  // namespace vesk::test
