// Audio made on one clock and read on another: the virtual microphone's cycles (the server's
// timer) fill a ring that PipeWire's graph (a sound card's clock) reads. A rate-matching
// resampler reads the ring a little faster or slower than it is filled, steered so the ring's
// level stays at its target, so a lasting difference of the two clocks never cuts or repeats
// audio. Only a ring that runs dry (counted as an underflow) or is about to overflow (counted as
// an overflow, cut back to the target) breaks the stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk::audio {

// Frames of float samples between one writer and one reader thread, neither of which waits.
class FrameRing {
public:
    void reset(std::size_t frames, std::uint32_t channels);
    std::size_t capacity() const { return mask_ + 1; }
    std::size_t level() const {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    }
    // Writer: drops what does not fit; the frames written. `nowNs` (CLOCK_MONOTONIC) is when.
    std::size_t write(const float* in, std::size_t frames, std::uint64_t nowNs) noexcept;
    std::uint64_t lastWriteNs() const { return lastWrite_.load(std::memory_order_acquire); }
    // Reader: frame `offset` from the read position (below level()).
    const float* peek(std::size_t offset) const noexcept {
        return &data_[((read_.load(std::memory_order_relaxed) + offset) & mask_) * channels_];
    }
    void skip(std::size_t frames) noexcept { read_.fetch_add(frames, std::memory_order_acq_rel); }

private:
    std::vector<float> data_;
    std::size_t mask_ = 0;
    std::uint32_t channels_ = 1;
    std::atomic<std::size_t> write_ {0}, read_ {0};
    std::atomic<std::uint64_t> lastWrite_ {0};
};

class ClockBridge {
public:
    static constexpr std::uint32_t kMaxChannels = 64;
    // Tells apart the two clocks by at most this much (5000 ppm, far beyond any crystal).
    static constexpr double kMaxCorrection = 0.005;
    // More excess than the steering reads away in ten seconds is cut at once (counted).
    static constexpr double kMaxExcessSeconds = 10 * kMaxCorrection;
    // The clocks' lasting difference is learnt while the level is this near its target (seconds).
    static constexpr double kLearnBand = 0.02;

    // No reader or writer meanwhile. The writer writes blocks of `writerFrames`.
    void reset(std::size_t ringFrames, std::uint32_t channels, double rate, std::uint32_t writerFrames);
    FrameRing& ring() { return ring_; }

    struct Counters {
        std::uint64_t underflows = 0;
        std::uint64_t overflows = 0;
    };
    // Reader thread: `frames` frames into `out` (interleaved), reading starts once `target` frames
    // stand in the ring and the resampler then keeps the level there. Real-time safe.
    // `nowNs` is CLOCK_MONOTONIC.
    void read(float* out, std::uint32_t frames, std::size_t target, std::uint64_t nowNs, Counters& counters) noexcept;

    // Reader thread: forgets what the ring holds and waits for its target again, so the next
    // reading starts from what is written after this.
    void restart() noexcept;

    // Reader thread's figures: input frames read per output frame, in ppm off 1.
    double correctionPpm() const { return (ratio_.load(std::memory_order_relaxed) - 1.0) * 1e6; }

private:
    FrameRing ring_;
    std::uint32_t channels_ = 1;
    double rate_ = 48000.0;
    std::uint32_t writerFrames_ = 0;
    // Reader thread.
    bool primed_ = false;
    double phase_ = 0.0;     // position between ring frame 0 and 1 of the next output frame
    double level_ = 0.0;     // the ring's level, smoothed (frames)
    double integral_ = 0.0;  // the correction that the clocks' lasting difference needs
    float previous_[kMaxChannels] = {};  // the frame before ring frame 0
    std::atomic<double> ratio_ {1.0};
};

}  // namespace vesk::audio
