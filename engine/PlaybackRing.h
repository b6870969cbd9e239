#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace vesk {

// A ring of float samples with one producer thread and one consumer thread, never locking.
// Both counts only grow: the slot of a sample is its count AND mask, fill = write − read. Each
// side publishes its count after copying (release) and reads the other's with acquire ordering.
// The storage is sized once, off the audio threads.
class PlaybackRing {
public:
    // Capacity: the smallest power of two not below minSamples (at least 1). Throws bad_alloc.
    explicit PlaybackRing(std::size_t minSamples)
    {
        std::size_t capacity = 1;
        while (capacity < minSamples)
            capacity <<= 1;
        samples_ = std::make_unique<float[]>(capacity);  // zero-filled
        capacity_ = capacity;
        mask_ = capacity - 1;
    }
    PlaybackRing(const PlaybackRing&) = delete;
    PlaybackRing& operator=(const PlaybackRing&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    // Either side.
    std::size_t fill() const noexcept
    {
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        return static_cast<std::size_t>(w - r);
    }

    // Producer: copies up to n samples, as many as fit; returns how many.
    std::size_t write(const float* data, std::size_t n) noexcept
    {
        const std::uint64_t w = write_.load(std::memory_order_relaxed);
        const std::uint64_t r = read_.load(std::memory_order_acquire);
        const std::size_t k = std::min<std::size_t>(n, capacity_ - static_cast<std::size_t>(w - r));
        copyIn(w, data, k);
        write_.store(w + k, std::memory_order_release);
        return k;
    }

    // Consumer: copies up to n samples out; returns how many.
    std::size_t read(float* out, std::size_t n) noexcept
    {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        const std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(w - r));
        copyOut(r, out, k);
        read_.store(r + k, std::memory_order_release);
        return k;
    }

    // Consumer: drops up to n samples; returns how many.
    std::size_t discard(std::size_t n) noexcept
    {
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::uint64_t w = write_.load(std::memory_order_acquire);
        const std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(w - r));
        read_.store(r + k, std::memory_order_release);
        return k;
    }

private:
    void copyIn(std::uint64_t count, const float* data, std::size_t n) noexcept
    {
        const std::size_t start = static_cast<std::size_t>(count & mask_);
        const std::size_t first = std::min(n, capacity_ - start);
        std::copy(data, data + first, samples_.get() + start);
        std::copy(data + first, data + n, samples_.get());
    }
    void copyOut(std::uint64_t count, float* out, std::size_t n) const noexcept
    {
        const std::size_t start = static_cast<std::size_t>(count & mask_);
        const std::size_t first = std::min(n, capacity_ - start);
        std::copy(samples_.get() + start, samples_.get() + start + first, out);
        std::copy(samples_.get(), samples_.get() + (n - first), out + first);
    }

    std::unique_ptr<float[]> samples_;
    std::size_t capacity_ = 0;
    std::uint64_t mask_ = 0;
    std::atomic<std::uint64_t> write_{0};
    std::atomic<std::uint64_t> read_{0};
};

}  // namespace vesk
