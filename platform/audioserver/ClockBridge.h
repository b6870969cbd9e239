// Audio made on one clock and read on another: the virtual microphone's cycles (the server's
// timer) fill a ring that PipeWire's graph (a sound card's clock) reads. A rate-matching
// resampler reads the ring a little faster or slower than it is filled, steered so the ring's
// level stays at its target, so a lasting difference of the two clocks never cuts or repeats
// audio. Only a ring that runs dry (counted as an underflow) or is about to overflow (counted as
// an overflow, cut back to the target) breaks the stream.
#pragma once

#include "ring/FrameRing.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk::audio {

class ClockBridge {
public:
    static constexpr std::uint32_t kMaxChannels = 64;
    // Tells apart the two clocks by at most this much (5000 ppm, far beyond any crystal).
    static constexpr double kMaxCorrection = 0.005;
    // More excess than the steering reads away in ten seconds is cut at once (counted).
    static constexpr double kMaxExcessSeconds = 10 * kMaxCorrection;
    // The clocks' lasting difference is learnt while the level is this near its target (seconds).
    static constexpr double kLearnBand = 0.02;
    // The level the steering sees is smoothed over this long (ns).
    static constexpr std::uint64_t kSmoothingNs = 250'000'000;
    // After the graph ran cycles without the reader, the integral waits until the level is back at
    // its target, or this long at most (ns).
    static constexpr std::uint64_t kUnlearntNs = 10'000'000'000ull;

    // No reader or writer meanwhile. The writer writes blocks of `writerFrames`.
    void reset(std::size_t ringFrames, std::uint32_t channels, double rate, std::uint32_t writerFrames);

    // The writer's end of the ring. Each write also stamps when it came, beside the ring: the
    // steering counts what the writer has made since as there already.
    class Ring {
    public:
        // Writer: drops what does not fit; the frames written. `nowNs` (CLOCK_MONOTONIC) is when.
        std::size_t write(const float* in, std::size_t frames, std::uint64_t nowNs) noexcept {
            // Stamped before the frames are published, so a reader that sees them sees the stamp.
            lastWriteNs_.store(nowNs, std::memory_order_release);
            return frames_.write(in, frames);
        }
        std::size_t level() const noexcept { return frames_.level(); }

    private:
        friend class ClockBridge;
        vesk::FrameRing frames_;
        std::atomic<std::uint64_t> lastWriteNs_ {0};
    };
    Ring& ring() { return ring_; }

    struct Counters {
        std::uint64_t underflows = 0;
        std::uint64_t overflows = 0;
    };
    // Reader thread: `frames` frames into `out` (interleaved), reading starts once `target` frames
    // stand in the ring and the resampler then keeps the level there. Real-time safe.
    // `nowNs` is CLOCK_MONOTONIC. `cyclesMissed`: the graph ran cycles without the reader since its
    // previous read (its own clock says so; how late a read wakes does not).
    void read(float* out, std::uint32_t frames, std::size_t target, std::uint64_t nowNs, bool cyclesMissed,
              Counters& counters) noexcept;

    // Reader thread: forgets what the ring holds and waits for its target again, so the next
    // reading starts from what is written after this.
    void restart() noexcept;

    // Reader thread's figures: input frames read per output frame, in ppm off 1.
    double correctionPpm() const { return (ratio_.load(std::memory_order_relaxed) - 1.0) * 1e6; }
    // The part of it learnt as the clocks' lasting difference (the rest brings the level back to
    // its target after the graph or the writer stalled).
    double clockDifferencePpm() const { return learnt_.load(std::memory_order_relaxed) * 1e6; }

private:
    Ring ring_;
    std::uint32_t channels_ = 1;
    double rate_ = 48000.0;
    std::uint32_t writerFrames_ = 0;
    // Reader thread.
    bool primed_ = false;
    double phase_ = 0.0;     // position between ring frame 0 and 1 of the next output frame
    double level_ = 0.0;     // the ring's level, smoothed (frames)
    double integral_ = 0.0;  // the correction that the clocks' lasting difference needs
    std::uint64_t unlearntFromNs_ = 0;   // a read after missed cycles came then; its excess is read away
    std::uint64_t unlearntUntilNs_ = 0;  // without learning until then at most
    float previous_[kMaxChannels] = {};  // the frame before ring frame 0
    std::atomic<double> ratio_ {1.0};
    std::atomic<double> learnt_ {0.0};
};

}  // namespace vesk::audio
