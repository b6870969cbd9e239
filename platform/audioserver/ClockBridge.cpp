#include "audioserver/ClockBridge.h"

#include <cmath>

namespace vesk::audio {

void ClockBridge::reset(std::size_t ringFrames, std::uint32_t channels, double rate, std::uint32_t writerFrames) {
    channels_ = std::min(channels, kMaxChannels);
    writerFrames_ = writerFrames;
    rate_ = rate > 0 ? rate : 48000.0;
    ring_.frames_.reset(ringFrames, channels_);
    primed_ = false;
    phase_ = 0.0;
    integral_ = 0.0;
    unlearntUntilNs_ = 0;
    ratio_.store(1.0);
    learnt_.store(0.0);
    std::fill(std::begin(previous_), std::end(previous_), 0.0f);
}

void ClockBridge::restart() noexcept {
    ring_.frames_.skip(ring_.frames_.level());
    primed_ = false;
    phase_ = 0.0;
    std::fill(std::begin(previous_), std::end(previous_), 0.0f);
}

void ClockBridge::read(float* out, std::uint32_t frames, std::size_t target, std::uint64_t nowNs, bool cyclesMissed,
                       Counters& counters) noexcept {
    const std::uint32_t ch = channels_;
    const std::size_t level = ring_.frames_.level();
    if (!primed_) {
        if (level < target || level < 4) {
            std::memset(out, 0, std::size_t(frames) * ch * sizeof(float));
            return;
        }
        primed_ = true;
        phase_ = 0.0;
        level_ = double(level) + double(writerFrames_) / 2;
        unlearntUntilNs_ = 0;
        // The correction learnt so far stays: the clocks did not change because the ring ran dry.
        std::fill(std::begin(previous_), std::end(previous_), 0.0f);
    }
    // The steering: a proportional part (2 s to bring the level back) and an integral part that
    // learns the clocks' lasting difference; the level is smoothed over a quarter second so the
    // sawtooth of cycles and quanta does not modulate the pitch.
    // The writer delivers whole blocks: what it has made since its last one counts as there
    // already, so the level the steering sees does not jump by a block as the clocks' phases slip.
    const std::uint64_t lastWrite = ring_.lastWriteNs_.load(std::memory_order_acquire);
    const double sinceWrite = nowNs > lastWrite ? double(nowNs - lastWrite) * 1e-9 * rate_ : 0.0;
    const double dt = double(frames) / rate_;
    const double continuous = double(level) + std::min(sinceWrite, double(writerFrames_));
    level_ += (continuous - level_) * std::min(1.0, dt / (double(kSmoothingNs) * 1e-9));
    const double error = (level_ - double(target)) / rate_;  // seconds of audio too many
    // A read after cycles the graph ran without the node finds what the writer made meanwhile: an
    // excess that the proportional part reads away, and that the integral must not learn as a
    // difference of the clocks, or it would swing by hundreds of ppm and then steer the ring below
    // its target for as long. It learns again once the level is back at its target (or after ten
    // seconds, should the clocks have changed meanwhile). The graph's clock tells such cycles, not
    // the time between two reads: on a busy machine a read often wakes milliseconds late and the
    // next one early, and taking those for missed cycles would keep it from learning at all.
    if (cyclesMissed) {
        unlearntFromNs_ = nowNs;
        unlearntUntilNs_ = nowNs + kUnlearntNs;
    }
    // (The smoothed level takes a quarter second to show the excess.)
    if (unlearntUntilNs_ != 0 &&
        ((error <= 0 && nowNs - unlearntFromNs_ > 2 * kSmoothingNs) || nowNs >= unlearntUntilNs_))
        unlearntUntilNs_ = 0;
    // The integral learns the clocks' difference only near the target: an excess the graph left
    // (cycles it ran without reading, a smaller quantum) is not a clock difference, and a wound-up
    // integral would steer the ring below its target once the excess is gone.
    if (unlearntUntilNs_ == 0 && std::abs(error) < kLearnBand)
        integral_ = std::clamp(integral_ + 0.05 * error * dt, -kMaxCorrection, kMaxCorrection);
    const double ratio = 1.0 + std::clamp(0.5 * error + integral_, -kMaxCorrection, kMaxCorrection);
    ratio_.store(ratio, std::memory_order_relaxed);
    learnt_.store(integral_, std::memory_order_relaxed);

    // Frames the output needs: ring frames 0 .. floor(phase + (frames-1)*ratio) + 2.
    const double end = phase_ + double(frames) * ratio;
    const std::size_t needed = std::size_t(phase_ + double(frames - 1) * ratio) + 3;
    if (needed > level) {
        // Ran dry: silence now, and reading starts again once the ring holds its target.
        counters.underflows++;
        primed_ = false;
        std::memset(out, 0, std::size_t(frames) * ch * sizeof(float));
        return;
    }
    // Cubic (Catmull-Rom) interpolation between ring frames k and k+1.
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double pos = phase_ + double(i) * ratio;
        const std::size_t k = std::size_t(pos);
        const float t = float(pos - double(k));
        const float* x0 = k == 0 ? previous_ : ring_.frames_.peek(k - 1);
        const float* x1 = ring_.frames_.peek(k);
        const float* x2 = ring_.frames_.peek(k + 1);
        const float* x3 = ring_.frames_.peek(k + 2);
        for (std::uint32_t c = 0; c < ch; ++c) {
            const float a = x0[c], b = x1[c], d = x2[c], e = x3[c];
            out[std::size_t(i) * ch + c] =
                b + 0.5f * t * (d - a + t * (2.0f * a - 5.0f * b + 4.0f * d - e + t * (3.0f * (b - d) + e - a)));
        }
    }
    const std::size_t consumed = std::size_t(end);
    phase_ = end - double(consumed);
    if (consumed > 0) std::memcpy(previous_, ring_.frames_.peek(consumed - 1), ch * sizeof(float));
    ring_.frames_.skip(consumed);
    // Last resort: a ring that could fill before the next read (the writer came in a long burst)
    // is cut back. The margin is what the writer adds until then, not the target, so a large
    // quantum's target alone never triggers it. So is an excess the steering would take many
    // seconds to read away (the graph stalled, or its quantum fell from 8192 to 256): kept, it
    // would be that much latency for as long.
    const double excess = level_ - double(target) - double(frames);
    if (ring_.frames_.level() + 2 * std::size_t(frames) + 2 * std::size_t(writerFrames_) >= ring_.frames_.capacity() ||
        (excess > kMaxExcessSeconds * rate_ && ring_.frames_.level() > target)) {
        ring_.frames_.skip(ring_.frames_.level() - target);
        level_ = double(target);
        counters.overflows++;
    }
}

}  // namespace vesk::audio
