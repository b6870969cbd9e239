/*
 * Holds peaks under a ceiling by delaying the audio and lowering the gain before a peak leaves the
 * delay. For each frame it applies makeup, stores the samples in a ring, finds the largest peak
 * still inside the ring, turns it into a target gain and smooths towards that. The smoothed gain
 * and the trim then act on the oldest frame. prepare fixes the delay and sizes the ring and the
 * peak queue; updates afterwards leave these alone. The plugin class maps JSON to the config and
 * turns down updates that would alter the delay.
 */
#include "Limiter.h"

#include <algorithm>
#include <cmath>

#include "DspParams.h"
#include "SignalMath.h"

using signalmath::clampf;

LimiterConfig ParseLimiterFromJson(const LimiterConfig& in) noexcept {
    LimiterConfig c = in;
    c.enable = c.enable != 0 ? 1 : 0;
    c.ceilingDbFs = clampf(c.ceilingDbFs, -20.0f, 0.0f);
    // The ceiling is clamped first because the threshold may not lie above it.
    c.thresholdDb = std::min(clampf(c.thresholdDb, -60.0f, 0.0f), c.ceilingDbFs);
    c.lookaheadMs = clampf(c.lookaheadMs, 0.0f, 10.0f);
    // The attack may not outlast the lookahead, so that the gain has time to fall before the peak
    // comes out. An attack of 5 ms with 2 ms lookahead becomes 2 ms; with no lookahead it becomes
    // 0.1 ms.
    c.attackMs = std::max(std::min(clampf(c.attackMs, 0.1f, 20.0f), c.lookaheadMs), 0.1f);
    c.releaseMs = clampf(c.releaseMs, 20.0f, 2000.0f);
    c.kneeDb = clampf(c.kneeDb, 0.0f, 12.0f);
    c.makeupDb = clampf(c.makeupDb, -12.0f, 24.0f);
    c.outputTrimDb = clampf(c.outputTrimDb, -24.0f, 6.0f);
    c.truePeakEnable = c.truePeakEnable != 0 ? 1 : 0;
    c.adaptiveRelease = c.adaptiveRelease != 0 ? 1 : 0;
    c.holdMs = clampf(c.holdMs, 0.0f, 200.0f);
    c.maxGainReductionDb = clampf(c.maxGainReductionDb, 0.0f, 48.0f);
    c.clipGuardEnable = c.clipGuardEnable != 0 ? 1 : 0;
    return c;
}

void Limiter::applyTunables(const LimiterConfig& config) noexcept {
    const float lookahead = cfg_.lookaheadMs;  // the one in force; only prepare changes it
    LimiterConfig c = config;
    // Put back before clamping, so the attack is limited by the delay that really exists and not
    // by the requested one.
    c.lookaheadMs = lookahead;
    c = ParseLimiterFromJson(c);
    cfg_ = c;
    thresholdLin_ = signalmath::dbToLin(c.thresholdDb);
    ceilingLin_ = signalmath::dbToLin(c.ceilingDbFs);
    // Makeup and trim are set as targets and approached over about 10 ms, which avoids clicks on
    // an update.
    makeupTarget_ = signalmath::dbToLin(c.makeupDb);
    trimTarget_ = signalmath::dbToLin(c.outputTrimDb);
    minGain_ = signalmath::dbToLin(-c.maxGainReductionDb);
    glide_ = 1.0f - static_cast<float>(std::exp(-1.0 / (0.010 * fs_)));
    // Half the attack time, because the attack runs through two smoothers in series.
    attackCoeff_ = signalmath::msToCoeff(c.attackMs * 0.5f, fs_, 1e-6f);
    releaseCoeff_ = signalmath::msToCoeff(c.releaseMs, fs_, 1e-6f);
    fastReleaseCoeff_ = signalmath::msToCoeff(c.releaseMs * 0.25f, fs_, 1e-6f);
    holdLength_ = static_cast<unsigned>(std::floor(c.holdMs * 0.001 * fs_ + 0.5));
}

void Limiter::prepare(int sampleRate, int channels, const LimiterConfig& config) {
    fs_ = sampleRate > 0 ? static_cast<float>(sampleRate) : 48000.0f;
    channels_ = channels <= 0 ? 2 : std::min(channels, kMaxChannels);
    // Set ahead of applyTunables, which keeps whatever lookahead it finds in cfg_. fs_ has to be
    // valid by then too, as the time constants depend on it.
    cfg_.lookaheadMs = clampf(config.lookaheadMs, 0.0f, 10.0f);
    applyTunables(config);
    makeup_ = makeupTarget_;
    trim_ = trimTarget_;

    delay_ = static_cast<unsigned>(std::floor(fs_ * cfg_.lookaheadMs * 0.001 + 0.5));
    // One frame more than the delay: the current frame is written before the oldest is read. 5 ms
    // at 48 kHz gives a delay of 240 and 241 frames.
    ring_.assign(static_cast<size_t>(delay_ + 1) * channels_, 0.0f);
    writePos_ = 0;
    // One entry more than the window of delay_ + 1 peaks, because a new peak is queued before the
    // expired one is dropped. Without it, a long run of falling peaks would overwrite the head.
    queue_.assign(delay_ + 2, PeakEntry{0.0f, 0});
    qHead_ = qCount_ = 0;
    sampleIndex_ = 0;
    for (auto& h : history_) std::fill(std::begin(h), std::end(h), 0.0f);
    holdCounter_ = 0;
    gain_ = pre_ = 1.0f;
    gainReductionDb_ = 0.0f;
}

void Limiter::updateTunables(const LimiterConfig& config) noexcept { applyTunables(config); }

// Brings the running state back to what prepare sets up, but refills the existing buffers, so it
// allocates nothing and keeps the settings.
void Limiter::reset() noexcept {
    makeup_ = makeupTarget_;
    trim_ = trimTarget_;
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    writePos_ = 0;
    std::fill(queue_.begin(), queue_.end(), PeakEntry{0.0f, 0});
    qHead_ = qCount_ = 0;
    sampleIndex_ = 0;
    for (auto& h : history_) std::fill(std::begin(h), std::end(h), 0.0f);
    holdCounter_ = 0;
    gain_ = pre_ = 1.0f;
    gainReductionDb_ = 0.0f;
}

float Limiter::targetGainFor(float peak) const noexcept {
    // Near silence needs no reduction, and returning here avoids a division by zero and the
    // logarithm of zero.
    if (peak <= 1e-12f) return 1.0f;
    const float knee = cfg_.kneeDb;
    float curveGain = 1.0f;
    if (knee > 1e-6f) {
        const float over = signalmath::linToDb(peak) - cfg_.thresholdDb;
        float curve = 0.0f;
        if (over > knee / 2.0f) {
            curve = -over;
        } else if (over > -knee / 2.0f) {
            // Quadratic bend that joins both straight parts without a step. With a 6 dB knee, a
            // peak right at the threshold gives t = 3 and -0.75 dB; 3 dB above gives t = 6 and -3
            // dB, the same as the full curve.
            const float t = over + knee / 2.0f;
            curve = -(t * t) / (2.0f * knee);
        }
        curveGain = signalmath::dbToLin(curve);
    } else if (peak > thresholdLin_) {
        curveGain = thresholdLin_ / peak;  // 10^(-(L - T)/20)
    }
    // The stricter of ceiling and curve wins, and the gain never rises above 1. The reduction
    // limit is applied last, so a peak that needs more than maxGainReductionDb is left above the
    // ceiling here.
    const float target = std::min({ceilingLin_ / peak, curveGain, 1.0f});
    return std::max(target, minGain_);
}

// Catmull-Rom estimates of the three points between x[n-2] and x[n-1] catch peaks that fall
// between samples.
float Limiter::detect(unsigned channel, float x) noexcept {
    if (cfg_.truePeakEnable == 0) return std::fabs(x);
    float* h = history_[channel];
    const float xm3 = h[0], xm2 = h[1], xm1 = h[2];
    // Slopes at xm2 and xm1. The second one needs x, so the estimates cover the gap one sample
    // back. For the samples 0, 1, 1, 0 the midpoint comes to 1.125, though no sample exceeds 1.
    const float m1 = (xm1 - xm3) * 0.5f;
    const float m2 = (x - xm2) * 0.5f;
    const float q1 = 0.84375f * xm2 + 0.15625f * xm1 + 0.140625f * m1 - 0.046875f * m2;
    const float q2 = 0.5f * (xm2 + xm1) + 0.125f * (m1 - m2);
    const float q3 = 0.15625f * xm2 + 0.84375f * xm1 + 0.046875f * m1 - 0.140625f * m2;
    h[0] = xm2;
    h[1] = xm1;
    h[2] = x;
    return std::max({std::fabs(q1), std::fabs(q2), std::fabs(q3), std::fabs(x)});
}

void Limiter::processInterleaved(float* buf, unsigned frames, unsigned channels) noexcept {
    if (buf == nullptr || frames == 0 || channels == 0 || cfg_.enable == 0 || ring_.empty()) return;
    const unsigned nc = std::min(channels, static_cast<unsigned>(channels_));
    const unsigned ringFrames = delay_ + 1;
    const unsigned qSize = static_cast<unsigned>(queue_.size());
    const bool clip = cfg_.clipGuardEnable != 0;
    float minGainInBlock = 1.0f;

    for (unsigned f = 0; f < frames; ++f) {
        float* frame = buf + static_cast<size_t>(f) * channels;
        makeup_ += (makeupTarget_ - makeup_) * glide_;
        trim_ += (trimTarget_ - trim_) * glide_;

        float* slot = &ring_[static_cast<size_t>(writePos_) * channels_];
        float peak = 0.0f;
        for (unsigned c = 0; c < nc; ++c) {
            float x = frame[c];
            // A NaN or infinity would otherwise stay in the ring and the interpolation history and
            // spoil later frames.
            if (!std::isfinite(x)) x = 0.0f;
            x *= makeup_;
            slot[c] = x;
            peak = std::max(peak, detect(c, x));
        }
        // Ring frames are channels_ wide. Channels the caller didn't supply are silenced, so old
        // audio can't reappear when a later block has more channels.
        for (unsigned c = nc; c < static_cast<unsigned>(channels_); ++c) slot[c] = 0.0f;

        // Sliding maximum over the last delay_ + 1 frame peaks.
        // Slot `i` places after the head, without a division per sample (i < qSize).
        auto queueAt = [&](unsigned i) { return qHead_ + i < qSize ? qHead_ + i : qHead_ + i - qSize; };
        while (qCount_ > 0 && queue_[queueAt(qCount_ - 1)].value <= peak) --qCount_;
        // Entries that are no larger have just been removed from the tail: they're older, so they
        // can't become the maximum again. Values thus fall from head to tail. Peaks 0.5, 0.9, 0.3
        // leave 0.9 and 0.3, and 0.3 leads once 0.9 expires.
        queue_[queueAt(qCount_)] = PeakEntry{peak, sampleIndex_};
        ++qCount_;
        // A peak of age delay_ still counts, since that is the frame being output now.
        while (qCount_ > 0 && sampleIndex_ - queue_[qHead_].index >= ringFrames) {
            qHead_ = qHead_ + 1 == qSize ? 0 : qHead_ + 1;
            --qCount_;
        }
        const float windowPeak = queue_[qHead_].value;
        ++sampleIndex_;

        const float target = targetGainFor(windowPeak);
        if (target < gain_) {
            // Two smoothers in series let the gain start falling gently. With a coefficient of
            // 0.9, both at 1 and a target of 0.5, pre_ goes to 0.95 and gain_ to 0.995.
            pre_ = attackCoeff_ * pre_ + (1.0f - attackCoeff_) * target;
            gain_ = attackCoeff_ * gain_ + (1.0f - attackCoeff_) * pre_;
            // Reloaded on each falling sample, so the hold runs from the end of the attack.
            holdCounter_ = holdLength_;
        } else {
            if (holdCounter_ > 0) {
                --holdCounter_;
            } else {
                float r = releaseCoeff_;
                // The deeper the reduction, the closer the release moves to the fast coefficient:
                // a gain of 0.5 lands halfway between the two.
                if (cfg_.adaptiveRelease != 0) r += (fastReleaseCoeff_ - r) * clampf(1.0f - gain_, 0.0f, 1.0f);
                gain_ = r * gain_ + (1.0f - r) * target;
            }
            // Keeps the first smoother level with the gain, so the next attack starts from where
            // the gain is now.
            pre_ = gain_;
        }

        // The slot after the newest frame is the oldest one, written delay_ frames ago. With no
        // lookahead the ring has one frame, and this is the frame just written.
        const unsigned readPos = writePos_ + 1 == ringFrames ? 0 : writePos_ + 1;
        const float* delayed = &ring_[static_cast<size_t>(readPos) * channels_];
        const float g = gain_ * trim_;
        for (unsigned c = 0; c < nc; ++c) {
            float y = delayed[c] * g;
            // Works after the trim, so it also catches what a positive trim or an unfinished
            // attack pushes over the ceiling.
            if (clip) y = clampf(y, -ceilingLin_, ceilingLin_);
            frame[c] = y;
        }
        writePos_ = readPos;
        minGainInBlock = std::min(minGainInBlock, gain_);
    }
    // The block's deepest reduction, as a negative number of dB.
    gainReductionDb_ = signalmath::linToDb(minGainInBlock);
}

// ---- wrapper ----

LimiterPlugin::LimiterPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    limiter_.prepare(sampleRate, channels, configFrom(params));
    lookaheadMs_ = limiter_.lookaheadMs();
}

LimiterConfig LimiterPlugin::configFrom(const nlohmann::json& p) {
    const LimiterConfig d;
    LimiterConfig c;
    c.enable = GetBoolInt(p, "enable", d.enable);
    c.thresholdDb = GetFloat(p, "threshold_db", d.thresholdDb);
    // The spelling "ceiling_dbFs" takes precedence; "ceiling_dbfs" is read as its fallback.
    c.ceilingDbFs = GetFloat(p, "ceiling_dbFs", GetFloat(p, "ceiling_dbfs", d.ceilingDbFs));
    c.lookaheadMs = GetFloat(p, "lookahead_ms", d.lookaheadMs);
    c.attackMs = GetFloat(p, "attack_ms", d.attackMs);
    c.releaseMs = GetFloat(p, "release_ms", d.releaseMs);
    c.kneeDb = GetFloat(p, "knee_db", d.kneeDb);
    c.makeupDb = GetFloat(p, "makeup_db", d.makeupDb);
    c.outputTrimDb = GetFloat(p, "output_trim_db", d.outputTrimDb);
    c.truePeakEnable = GetBoolInt(p, "true_peak_enable", d.truePeakEnable);
    c.adaptiveRelease = GetBoolInt(p, "adaptive_release", d.adaptiveRelease);
    c.holdMs = GetFloat(p, "hold_ms", d.holdMs);
    c.maxGainReductionDb = GetFloat(p, "max_gain_reduction_db", d.maxGainReductionDb);
    c.clipGuardEnable = GetBoolInt(p, "clip_guard_enable", d.clipGuardEnable);
    return ParseLimiterFromJson(c);
}

void LimiterPlugin::process(float* interleaved, unsigned frames, unsigned channels) noexcept {
    limiter_.processInterleaved(interleaved, frames, channels);
}

nlohmann::json LimiterPlugin::metrics() const {
    return {{"gain_reduction_db", limiter_.gainReductionDb()}, {"latency_ms", lookaheadMs_}};
}

std::unique_ptr<PluginProcessor::PreparedUpdate> LimiterPlugin::prepareUpdate(const nlohmann::json& params) const {
    const LimiterConfig config = configFrom(params);
    // Compared after clamping: a request for 50 ms on a limiter running at 10 ms is no change.
    if (std::fabs(config.lookaheadMs - lookaheadMs_) > 1e-4f) return nullptr;  // a new delay needs a new module
    return prepareSettings(config);
}

void LimiterPlugin::applyUpdate(const PreparedUpdate& update) noexcept {
    limiter_.updateTunables(preparedSettings<LimiterConfig>(update));
}

void LimiterPlugin::resetState() noexcept { limiter_.reset(); }

std::unique_ptr<PluginProcessor> MakeLimiterPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<LimiterPlugin>(params, sampleRate, channels);
}
