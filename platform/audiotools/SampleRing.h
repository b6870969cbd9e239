/*
 * Passes floats between two threads without a lock by letting each side move only its own
 * position. The positions keep growing, so their difference is the number of samples waiting and
 * the whole capacity can be used. Each side copies first and then stores its position with release
 * order, which the other side loads with acquire, so samples are in place before they are
 * announced.
 */
#pragma once
#include <atomic>
#include <cstddef>
#include <vector>

namespace vesk::audiotools {

// Single-producer single-consumer ring of floats between an I/O procedure and a tool's worker
// thread; sized once, never allocates afterwards.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity) : data_(capacity) {}

    // Meant for the consumer. The producer may see an older read position and so too high a count,
    // never too low.
    std::size_t readable() const noexcept {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }
    std::size_t writable() const noexcept {
        return data_.size() - (write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
    }
    std::size_t write(const float* in, std::size_t n) noexcept {
        n = std::min(n, writable());
        std::size_t w = write_.load(std::memory_order_relaxed);
        // With a capacity of 8 and w = 10, three samples go to slots 2, 3 and 4.
        for (std::size_t i = 0; i < n; ++i) data_[(w + i) % data_.size()] = in[i];
        write_.store(w + n, std::memory_order_release);
        return n;
    }
    std::size_t read(float* out, std::size_t n) noexcept {
        n = std::min(n, readable());
        std::size_t r = read_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < n; ++i) out[i] = data_[(r + i) % data_.size()];
        read_.store(r + n, std::memory_order_release);
        return n;
    }
    // Consumer side: forget everything written so far.
    void discard() noexcept { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

private:
    std::vector<float> data_;
    std::atomic<std::size_t> write_ {0};
    std::atomic<std::size_t> read_ {0};
};

}  // namespace vesk::audiotools
