/*
 * Turns stereo frames from a ring into output at another rate, by cubic interpolation over the
 * last four frames read. The read speed is trimmed slightly by how full the ring is, which absorbs
 * the drift between two clocks. After a reset, prime is called until it reports true, and then
 * play or skip consume the ring. When either runs dry it clears the primed flag, and prime has to
 * see enough frames again before playback resumes.
 */
#include "AdaptiveResampler.h"

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

void writeSilence(float* out, std::size_t samples) noexcept
{
    std::fill(out, out + samples, 0.0f);
}

}  // namespace

// The nearest whole ratio, or 1 when there is nothing to average. 96000 to 48000 gives 2; 88200 to
// 48000 is 1.84 and also gives 2, leaving a step of 0.919 to the interpolator.
int AdaptiveResampler::decimationFactor(double inRate, double outRate) noexcept
{
    // Written as negations so that NaN is caught as well as zero and negative rates.
    if (!(inRate > 0.0) || !(outRate > 0.0))
        return 1;
    const double n = std::round(inRate / outRate);
    return n >= 2.0 && n < 1e6 ? static_cast<int>(n) : 1;
}

void AdaptiveResampler::reset(double sampleRate) noexcept
{
    clearHistory();
    // 20 ms, so 960 frames at 48 kHz, until prime sets the real target. The minimum of 1 keeps
    // later divisions by it valid.
    targetFill_ = std::max(1.0, sampleRate * 0.02);
    fillAverage_ = targetFill_;
    // Each play call closes 1.33 % of the gap to the measured fill, so single blocks hardly move
    // the average.
    fillSmoothing_ = 0.0133;
    controlGain_ = 0.025;
    // With the gain above, this limit is reached once the fill is 6 % off target (0.0015 / 0.025).
    correctionLimit_ = 0.0015;
}

// Leaves the fill average and step alone, as prime still relies on the average to resume at the
// earlier delay.
void AdaptiveResampler::clearHistory() noexcept
{
    historyValid_ = false;
    phase_ = 0.0;
    for (auto& channel : history_)
        std::fill(std::begin(channel), std::end(channel), 0.0f);
}

// Takes effect at the next prime, the place where block sizes enter the target; a running stream
// keeps its fill.
void AdaptiveResampler::setBlockFrames(std::uint32_t inputFrames, std::uint32_t outputFrames) noexcept
{
    inputBlockFrames_ = inputFrames;
    outputBlockFrames_ = outputFrames;
}

double AdaptiveResampler::targetFillFor(double sampleRate, double outRate) const noexcept
{
    const double rate = outRate > 0.0 ? outRate : sampleRate;
    // Counted in input frames. With 480-frame blocks at 48 kHz on both sides this is 240 + 480 =
    // 720 plus the slack, and the 20 ms floor of 960 applies if that is larger.
    const double blocks = inputBlockFrames_ / 2.0 + outputBlockFrames_ * sampleRate / rate +
                          sampleRate * kSchedulingSlackSeconds;
    return std::max({1.0, sampleRate * 0.02, blocks});
}

bool AdaptiveResampler::prime(FrameRing& ring, double sampleRate, double outRate, double fillOffsetFrames,
                              std::atomic<bool>& primed) noexcept
{
    if (primed.load(std::memory_order_relaxed))
        return true;
    const double rate = outRate > 0.0 ? outRate : sampleRate;
    // Where the controller held the fill before playback ran dry (off target by the clocks'
    // offset): priming there gives the audio back the delay it had, and the rate its correction.
    const double correctionSpan = correctionLimit_ / controlGain_;
    // An average of 1000 on a target of 960 gives 0.042, so a new target of 960 is primed to 1000
    // again.
    const double held = std::clamp(fillAverage_ / targetFill_ - 1.0, -correctionSpan, correctionSpan);
    const double target = targetFillFor(sampleRate, rate);
    const double holdFrames = target * (1.0 + held);
    // The measured fill counts frames the input device has recorded but not yet delivered; this
    // call's block must be in the ring itself (plus the interpolator's four points), or priming
    // would run dry at once, while a stalled input thread keeps its audio.
    const double playable = std::ceil(outputBlockFrames_ * sampleRate / rate) + 4.0;
    // With 960 to hold, 480-frame blocks at equal rates and an offset of 200, the ring needs 760
    // frames. An offset of 600 would leave 360, so the playable 484 wins.
    const double wanted = std::max(playable, holdFrames - fillOffsetFrames);
    const std::size_t needed = static_cast<std::uint32_t>(wanted + 0.5);
    std::size_t fill = ring.level();
    // Nothing is consumed, so the ring can go on filling until a later call succeeds.
    if (fill < needed)
        return false;
    // Down to what was wanted, again for what the input thread wrote meanwhile.
    while (fill > needed && ring.discard(fill - needed) > 0)
        fill = ring.level();
    clearHistory();
    // Replaced only now, because the held offset above was measured against the old target.
    targetFill_ = target;
    fillAverage_ = holdFrames;
    primed.store(true, std::memory_order_relaxed);
    return true;
}

// Index 3 is the newest frame; output lies between indexes 1 and 2.
void AdaptiveResampler::push(float left, float right) noexcept
{
    for (auto* h : {history_[0], history_[1]}) {
        h[0] = h[1];
        h[1] = h[2];
        h[2] = h[3];
    }
    history_[0][3] = left;
    history_[1][3] = right;
}

// Averages a group of input frames into one, or passes a single frame through. On false the
// outputs are untouched, but frames already taken from an incomplete group are gone.
bool AdaptiveResampler::readFrame(FrameRing& ring, int decimation, float& left, float& right) noexcept
{
    float frame[kChannels];
    if (decimation <= 1) {
        if (ring.read(frame, 1) == 0)
            return false;
        left = frame[0];
        right = frame[1];
        return true;
    }
    float sumL = 0.0f;
    float sumR = 0.0f;
    for (int k = 0; k < decimation; ++k) {
        if (ring.read(frame, 1) == 0)
            return false;
        sumL += frame[0];
        sumR += frame[1];
    }
    left = sumL / static_cast<float>(decimation);
    right = sumR / static_cast<float>(decimation);
    return true;
}

void AdaptiveResampler::play(FrameRing& ring, float* out, std::uint32_t frames, std::uint32_t outChannels,
                             double sampleRate, double outRate, double fillFrames, std::atomic<bool>& primed) noexcept
{
    outChannels = std::max<std::uint32_t>(1, outChannels);
    // Rate law: a fuller ring reads faster, an emptier one slower.
    const double rate = outRate > 0.0 ? outRate : sampleRate;
    const int decimation = decimationFactor(sampleRate, rate);
    // Uses the caller's measured fill, which may include frames not yet in the ring.
    fillAverage_ += (fillFrames - fillAverage_) * fillSmoothing_;
    // An average 5 % above target reads 0.125 % faster; at 10 % the limit holds it to 0.15 %.
    const double correction =
        std::clamp((fillAverage_ - targetFill_) / targetFill_ * controlGain_, -correctionLimit_, correctionLimit_);
    const double ratio = sampleRate / decimation / rate * (1.0 + correction);
    lastRatio_ = ratio;
    // An unusable ratio leaves the previous step in force.
    if (std::isfinite(ratio) && ratio > 0.0)
        step_ = std::clamp(ratio, kMinStep, kMaxStep);

    // Silences the rest of the block from the given frame, then demands a new prime.
    auto underflow = [&](std::uint32_t fromFrame) {
        writeSilence(out + static_cast<std::size_t>(fromFrame) * outChannels,
                     static_cast<std::size_t>(frames - fromFrame) * outChannels);
        primed.store(false, std::memory_order_relaxed);
        underflows_.fetch_add(1, std::memory_order_relaxed);
    };

    for (std::uint32_t i = 0; i < frames; ++i) {
        // The first block after priming loads the whole window; the first output then equals the
        // second frame read.
        if (!historyValid_) {
            for (int p = 0; p < 4; ++p) {
                if (!readFrame(ring, decimation, history_[0][p], history_[1][p])) {
                    underflow(i);
                    return;
                }
            }
            historyValid_ = true;
            phase_ = 0.0;
        }

        const float t = static_cast<float>(phase_);
        float y[kChannels];
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            const float p0 = history_[c][0];
            const float p1 = history_[c][1];
            const float p2 = history_[c][2];
            const float p3 = history_[c][3];
            // Catmull-Rom cubic: t = 0 returns p1 and t near 1 approaches p2, so input samples are
            // met exactly. Points 0, 1, 2, 3 at t = 0.5 give 1.5.
            y[c] = p1 + t * (0.5f * (p2 - p0) +
                             t * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) + t * (0.5f * (p3 - p0) + 1.5f * (p1 - p2))));
        }
        float* frame = out + static_cast<std::size_t>(i) * outChannels;
        if (outChannels == 1) {
            frame[0] = 0.5f * (y[0] + y[1]);
        } else {
            frame[0] = y[0];
            frame[1] = y[1];
            for (std::uint32_t c = 2; c < outChannels; ++c)
                frame[c] = 0.0f;
        }

        phase_ += step_;
        // A loop, since a step above 1 can cross two frames: phase 0.95 plus 1.09 needs two reads.
        while (phase_ >= 1.0) {
            float left = 0.0f;
            float right = 0.0f;
            if (!readFrame(ring, decimation, left, right)) {
                // Frame i is already written, so silence starts after it.
                underflow(i + 1);
                return;
            }
            push(left, right);
            phase_ -= 1.0;
        }
    }
}

// Advances the stream as if the frames had been played, at the last step and without touching the
// fill average, so the delay does not grow while output is discarded.
void AdaptiveResampler::skip(FrameRing& ring, std::uint32_t outputFrames, double sampleRate, double outRate,
                             std::atomic<bool>& primed) noexcept
{
    if (!primed.load(std::memory_order_relaxed) || !historyValid_)
        return;
    const int decimation = decimationFactor(sampleRate, outRate > 0.0 ? outRate : sampleRate);
    // The fraction left after the loop stays in the phase, so a later play continues at the right
    // position.
    phase_ += outputFrames * step_;
    while (phase_ >= 1.0) {
        float left = 0.0f;
        float right = 0.0f;
        if (!readFrame(ring, decimation, left, right)) {
            primed.store(false, std::memory_order_relaxed);
            underflows_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        push(left, right);
        phase_ -= 1.0;
    }
}

}  // namespace vesk
