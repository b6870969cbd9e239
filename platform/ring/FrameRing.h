#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk {

// Frames of `channels` interleaved floats between one producer thread and one consumer thread,
// never locking or allocating once sized. Both counts only grow (64 bits never wrap): a frame's
// slot is its count AND mask, the level is written − read. Each side publishes its count after
// copying (release) and reads the other's with acquire ordering. The capacity is a power of two
// of frames and a frame starts at slot × channels, so a frame never wraps around the end.
class FrameRing {
public:
    FrameRing() = default;
    // Throws bad_alloc.
    FrameRing(std::size_t minFrames, std::uint32_t channels) { reset(minFrames, channels); }
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // With no reader or writer running: empties the ring and sizes it to the smallest power of two
    // of frames not below minFrames (at least 1) of channels (at least 1). Keeps the storage when
    // it is large enough. Throws bad_alloc.
    void reset(std::size_t minFrames, std::uint32_t channels)
    {
        std::size_t capacity = 1;
        while (capacity < minFrames)
            capacity <<= 1;
        channels_ = std::max<std::uint32_t>(1, channels);
        samples_.assign(capacity * channels_, 0.0f);
        capacity_ = capacity;
        mask_ = capacity - 1;
        write_.store(0, std::memory_order_relaxed);
        read_.store(0, std::memory_order_relaxed);
    }

    std::size_t capacity() const noexcept { return capacity_; }
    std::uint32_t channels() const noexcept { return channels_; }
    // Frames written and not yet consumed. Either side.
    std::size_t level() const noexcept
    {
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        return static_cast<std::size_t>(w - r);
    }

    // Producer: copies up to `frames` frames, as many as fit; returns how many.
    std::size_t write(const float* in, std::size_t frames) noexcept
    {
        const std::uint64_t w = write_.load(std::memory_order_relaxed);
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        const std::size_t n = std::min<std::size_t>(frames, capacity_ - static_cast<std::size_t>(w - r));
        const std::size_t start = slot(w);
        const std::size_t first = std::min(n, capacity_ - start);
        copy(samples_.data() + start * channels_, in, first);
        copy(samples_.data(), in + first * channels_, n - first);
        write_.store(w + n, std::memory_order_release);
        return n;
    }

    // Consumer: copies up to `frames` frames out; returns how many.
    std::size_t read(float* out, std::size_t frames) noexcept
    {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::size_t n = std::min(frames, static_cast<std::size_t>(write_.load(std::memory_order_acquire) - r));
        const std::size_t start = slot(r);
        const std::size_t first = std::min(n, capacity_ - start);
        copy(out, samples_.data() + start * channels_, first);
        copy(out + first * channels_, samples_.data(), n - first);
        read_.store(r + n, std::memory_order_release);
        return n;
    }

    // Consumer: drops up to `frames` frames; returns how many.
    std::size_t discard(std::size_t frames) noexcept
    {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::size_t n = std::min(frames, static_cast<std::size_t>(write_.load(std::memory_order_acquire) - r));
        read_.store(r + n, std::memory_order_release);
        return n;
    }

    // Consumer: frame `offset` from the read position, in place, for an offset below a level()
    // this thread has read (that read is what makes the frame's samples visible here).
    const float* peek(std::size_t offset) const noexcept
    {
        return samples_.data() + slot(read_.load(std::memory_order_relaxed) + offset) * channels_;
    }
    // Consumer: moves past frames it has peeked at; never past the level.
    void skip(std::size_t frames) noexcept { discard(frames); }

private:
    std::size_t slot(std::uint64_t count) const noexcept { return static_cast<std::size_t>(count & mask_); }
    void copy(float* to, const float* from, std::size_t frames) const noexcept
    {
        if (frames > 0)
            std::memcpy(to, from, frames * channels_ * sizeof(float));
    }

    std::vector<float> samples_;
    std::size_t capacity_ = 0;
    std::uint64_t mask_ = 0;
    std::uint32_t channels_ = 1;
    std::atomic<std::uint64_t> write_{0};
    std::atomic<std::uint64_t> read_{0};
};

}  // namespace vesk
