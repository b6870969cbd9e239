#pragma once

#include <atomic>
#include <cstdint>

#include "ring/FrameRing.h"

namespace vesk {

// The playback side of the engine: takes two-channel frames out of the ring and writes them at the
// output device's rate through a Catmull-Rom interpolator whose step follows the rate ratio of the
// two devices, nudged by at most ±0.15 % so that the ring stays near its target fill (20 ms, or
// more for large blocks and scheduling slack; see setBlockFrames) while the two clocks drift
// apart. Until the ring holds the target, and after every underflow, playback is silent
// ("unprimed"); priming then cuts any backlog down to the fill held before.
//
// All state lives here and is touched by the output thread only (reset() runs before audio starts).
class AdaptiveResampler {
public:
    static constexpr std::uint32_t kChannels = 2;
    // Widest step: an input at the lowest rate the engine runs (8 kHz) into an output at the
    // highest (384 kHz), at the full negative correction. The top stays at 2: decimation keeps
    // the base ratio below 1.5.
    static constexpr double kMinStep = 8000.0 / 384000.0 * (1.0 - 0.0015);
    static constexpr double kMaxStep = 2.0;

    // Input frames averaged into one history point: round(inRate / outRate) when that is 2 or
    // more, else 1.
    static int decimationFactor(double inRate, double outRate) noexcept;

    // Clears the interpolation, sets the target fill to max(1, 20 ms) and the fill average to it,
    // and restores the controller constants.
    void reset(double sampleRate) noexcept;
    // The devices' buffer sizes (0: unknown). The target fill at the next priming is at least what
    // one output block takes while the input block that feeds it comes late: half an input block
    // (the fill is measured as if input arrived continuously), plus one output block in input
    // frames, plus kSchedulingSlackSeconds for an I/O thread that wakes late without missing its
    // cycle; never below 20 ms. 512-frame blocks at 48 kHz give 22.5 ms.
    void setBlockFrames(std::uint32_t inputFrames, std::uint32_t outputFrames) noexcept;

    // How late an I/O thread may wake, at any phase between the two devices' cycles, without the
    // ring running dry: a loaded desktop holds a capture thread up by half a 512-frame cycle
    // (5.3 ms at 48 kHz, 5.8 ms at 44.1 kHz) without the platform counting anything.
    static constexpr double kSchedulingSlackSeconds = 0.0065;

    // Step 1 of an output call: while unprimed, waits for the fill the controller held before (the
    // target fill at the first priming) in the ring, and at least what this call plays, and then
    // cuts it down to that, so every priming puts the delay through the ring back where it was,
    // whatever the stall before it left behind.
    // False while playback must stay silent. primed is shared with the rate watch, which clears
    // it to make playback prime again. fillOffsetFrames is what the measured fill adds to the
    // ring's own (see play).
    bool prime(FrameRing& ring, double sampleRate, double outRate, double fillOffsetFrames,
               std::atomic<bool>& primed) noexcept;

    // Step 2: the rate law on the measured fill (frames), then `frames` output frames of
    // `outChannels` interleaved channels. The first two channels carry left and right (a single
    // channel their mean); any further channel is silent. An underflow silences the rest of the
    // block and clears primed.
    void play(FrameRing& ring, float* out, std::uint32_t frames, std::uint32_t outChannels, double sampleRate,
              double outRate, double fillFrames, std::atomic<bool>& primed) noexcept;

    // Output cycles the device ran without this engine (its I/O thread was late and the platform
    // went on to the newest cycle): consumes what they would have played, so a late thread
    // costs the missed blocks but leaves the delay through the ring as it was.
    void skip(FrameRing& ring, std::uint32_t outputFrames, double sampleRate, double outRate,
              std::atomic<bool>& primed) noexcept;

    double lastRatio() const noexcept { return lastRatio_; }
    double step() const noexcept { return step_; }
    double targetFill() const noexcept { return targetFill_; }
    double fillAverage() const noexcept { return fillAverage_; }
    // Underflows since construction: each one silences the rest of its block and re-primes.
    std::uint64_t underflows() const noexcept { return underflows_.load(std::memory_order_relaxed); }

private:
    // The target fill priming uses at the given output rate.
    double targetFillFor(double sampleRate, double outRate) const noexcept;
    bool readFrame(FrameRing& ring, int decimation, float& left, float& right) noexcept;
    // Appends one frame to the interpolation history, dropping the oldest.
    void push(float left, float right) noexcept;
    void clearHistory() noexcept;

    bool historyValid_ = false;
    double phase_ = 0.0;
    double step_ = 1.0;
    float history_[kChannels][4] = {};
    double targetFill_ = 1.0;
    std::uint32_t inputBlockFrames_ = 0;
    std::uint32_t outputBlockFrames_ = 0;
    double fillSmoothing_ = 0.0133;
    double controlGain_ = 0.025;
    double correctionLimit_ = 0.0015;
    double fillAverage_ = 1.0;
    double lastRatio_ = 1.0;
    std::atomic<std::uint64_t> underflows_{0};
};

}  // namespace vesk
