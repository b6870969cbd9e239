/*
 * Lowers the high band of the first two channels when a band-passed detector stands out. Each
 * sample runs through the detector filter and the crossover; the detector level feeds a fast and a
 * slow envelope, while the full-band level feeds a voice reference. computeTargetReductionDb turns
 * these three into a cut, which is smoothed and applied to the high band before the bands are
 * summed. Settings come in through prepare, both at construction and on updates, and it clears the
 * running state only when the rate or channel mode has changed or on first use. Metrics are
 * replaced at the end of each processed block.
 */
#include "DeEsser.h"

#include <algorithm>
#include <cmath>

#include "DspParams.h"

using signalmath::clampf;

namespace {

// Added to the distance between fast envelope and voice level. With a relative threshold of 6 dB,
// the voice test therefore triggers as soon as the fast envelope exceeds the voice level.
constexpr float kVoiceOffsetDb = 6.0f;
// The linear pre-test in computeTargetReductionDb leaves both weights out, so it agrees with the
// dB formula only while they are 1.
constexpr float kTransientWeight = 1.0f;
constexpr float kVoiceWeight = 1.0f;

float dB(float x) noexcept { return signalmath::linToDb(x, 1e-12f); }

}  // namespace

DeEsserConfig SanitizeDeEsserConfig(const DeEsserConfig& in) noexcept {
    DeEsserConfig c = in;
    c.thresholdDb = clampf(c.thresholdDb, -48.0f, -3.0f);
    c.relativeThresholdEnable = c.relativeThresholdEnable != 0 ? 1 : 0;
    c.relativeThresholdDb = clampf(c.relativeThresholdDb, 3.0f, 18.0f);
    c.voiceTrackMs = clampf(c.voiceTrackMs, 150.0f, 3000.0f);
    c.absoluteFloorDb = clampf(c.absoluteFloorDb, -90.0f, -24.0f);
    c.maxReductionDb = clampf(c.maxReductionDb, 0.0f, 30.0f);
    c.centerHz = clampf(c.centerHz, 3500.0f, 14000.0f);
    c.splitHz = clampf(c.splitHz, 2500.0f, 16000.0f);
    c.bandwidthQ = clampf(c.bandwidthQ, 0.6f, 8.0f);
    c.ratio = clampf(c.ratio, 1.0f, 20.0f);
    c.attackMs = clampf(c.attackMs, 0.2f, 50.0f);
    c.releaseMs = clampf(c.releaseMs, 5.0f, 500.0f);
    c.mix = clampf(c.mix, 0.0f, 1.0f);
    c.linkChannels = c.linkChannels != 0 ? 1 : 0;
    c.enable = c.enable != 0 ? 1 : 0;
    c.voiceMinDb = clampf(c.voiceMinDb, -90.0f, -24.0f);
    return c;
}

void DeEsser::prepare(int sampleRate, int channels, const DeEsserConfig& config) noexcept {
    const float fs = sampleRate > 0 ? static_cast<float>(sampleRate) : 48000.0f;
    const int mode = channels < 2 ? 1 : 2;
    // Must be decided before fs_ and channelMode_ are overwritten below. Without a clear, filter
    // memories and envelopes carry on, and mix_ and wet_ glide to the new settings.
    const bool clear = !prepared_ || std::fabs(fs - fs_) > 0.5f || mode != channelMode_;

    cfg_ = SanitizeDeEsserConfig(config);
    enabled_ = cfg_.enable != 0;
    fs_ = fs;
    channelMode_ = mode;
    thresholdLin_ = signalmath::dbToLin(cfg_.thresholdDb);
    relativeRatio_ = signalmath::dbToLin(cfg_.relativeThresholdDb);
    voiceOffset_ = signalmath::dbToLin(kVoiceOffsetDb);
    floorLin_ = signalmath::dbToLin(cfg_.absoluteFloorDb);
    voiceMinLin_ = signalmath::dbToLin(cfg_.voiceMinDb);
    attackCoeff_ = signalmath::msToCoeff(cfg_.attackMs, fs_);
    releaseCoeff_ = signalmath::msToCoeff(cfg_.releaseMs, fs_);
    voiceCoeff_ = signalmath::msToCoeff(cfg_.voiceTrackMs, fs_ > 1.0f ? fs_ : 48000.0f);
    mixSmooth_ = 1.0f - static_cast<float>(std::exp(-1.0 / (0.01 * fs_)));
    setupCrossover();
    setupDetectorBand();
    prepared_ = true;
    // Comes last because reset takes its starting mix_ and wet_ from the new cfg_ and enabled_.
    if (clear) reset();
}

void DeEsser::setupCrossover() noexcept {
    const double fs = fs_ > 1000.0f ? fs_ : 48000.0;
    // The upper limit keeps the split below half the sample rate: 16000 Hz at a rate of 32000
    // becomes 14400. Only coefficients are replaced, so the filter memories survive a settings
    // change.
    const double f = std::clamp(static_cast<double>(cfg_.splitHz), 20.0, 0.45 * fs);
    for (auto& c : ch_) c.crossover.design(fs, f);
}

void DeEsser::setupDetectorBand() noexcept {
    const double fs = fs_ > 1000.0f ? fs_ : 48000.0;
    double f = std::min(static_cast<double>(cfg_.centerHz), 0.45 * fs);
    // centerHz is at least 3500 after clamping, so this floor matters only when 0.45 of the rate
    // falls under 1000 Hz.
    if (f < 1000.0) f = 1000.0;
    detectorHz_ = static_cast<float>(f);
    detectorCoeffs_ = designBiquad(BiquadKind::BandPass, fs, f, std::clamp(static_cast<double>(cfg_.bandwidthQ), 0.6, 8.0));
}

void DeEsser::reset() noexcept {
    fast_ = slow_ = voice_ = cut_ = 0.0f;
    for (auto& c : ch_) {
        c.detector = BiquadState{};
        c.crossover.reset();
    }
    metrics_ = Metrics{};
    mix_ = cfg_.mix;
    // Starts fully on or fully off, without a fade.
    wet_ = enabled_ ? 1.0f : 0.0f;
}

float DeEsser::computeTargetReductionDb(float fast, float slow, float voice) const noexcept {
    float excess = 0.0f, conf = 1.0f;
    if (cfg_.relativeThresholdEnable != 0) {
        // Gates out quiet detector bands and passages without enough voice level. The negated form
        // also returns 0 when a level is NaN.
        if (!(fast > floorLin_ && voice > voiceMinLin_)) return 0.0f;
        // Excess over the relative threshold, compared linearly before any logarithm.
        const float f = std::max(fast, 1e-12f);
        // Spares the logarithms on samples that cannot trigger. Either distance is enough: above
        // the slow envelope for sudden onsets, or above the voice level for longer sounds that the
        // slow envelope has caught up with.
        if (!(f > relativeRatio_ * std::max(slow, 1e-12f) || f * voiceOffset_ > relativeRatio_ * std::max(voice, 1e-12f))) return 0.0f;
        const float fastDb = dB(fast);
        // With fast -20, slow -26, voice -30 and a relative threshold of 6, the distances are 6
        // and 16, so the excess is 10 and conf is 0.83.
        excess = std::max(kTransientWeight * (fastDb - dB(slow)), kVoiceWeight * (fastDb - dB(voice) + kVoiceOffsetDb)) -
                 cfg_.relativeThresholdDb;
        if (!(excess > 0.0f)) return 0.0f;
        conf = clampf(excess / 12.0f, 0.0f, 1.0f);
    } else {
        if (fast <= thresholdLin_) return 0.0f;
        excess = dB(fast) - cfg_.thresholdDb;
    }
    // A higher ratio reaches the full cut sooner: ratio 1 needs 24 dB of excess, ratio 4 needs
    // 7.5, and from 7.5 upwards it is 4.
    const float span = clampf(30.0f / std::max(cfg_.ratio, 1.0f), 4.0f, 24.0f);
    const float s = clampf(excess / span, 0.0f, 1.0f);
    // The s terms form a smooth S-curve from 0 to 1. In absolute mode conf stays 1, so ratio 4, an
    // excess of 3.75 and a maximum of 12 give s = 0.5 and a cut of -6 dB. Low confidence scales
    // the cut down to about 35 percent.
    const float cut = -(0.35f + 0.65f * conf) * s * s * (3.0f - 2.0f * s) * cfg_.maxReductionDb;
    return std::max(cut, -cfg_.maxReductionDb);
}

void DeEsser::processInterleaved(float* buf, unsigned frames, unsigned channels) noexcept {
    if (buf == nullptr || frames == 0 || channels == 0) return;
    // Once disabled, blocks are still processed until the fade has died away, roughly 92 ms with
    // its 10 ms time constant. After that the input passes unchanged and the state stands still.
    if (!enabled_ && wet_ < 1e-4f) return;

    const float aWet = static_cast<float>(std::exp(-1.0 / (0.010 * fs_)));
    // At least 160 ms, so that the slow envelope lags behind the fast one and their distance shows
    // an onset.
    const float aSlow = signalmath::msToCoeff(std::max(cfg_.releaseMs, 160.0f), fs_);
    const float wetTarget = enabled_ ? 1.0f : 0.0f;
    const unsigned nproc = channels >= 2 ? 2 : 1;
    const bool link = cfg_.linkChannels != 0;

    // Block maxima, kept linear; the metrics are their levels in dB.
    float maxFast = 0.0f, maxSlow = 0.0f, maxVoice = 0.0f, maxTransient = 0.0f, maxRelative = 0.0f;
    float published = metrics_.gainReductionDb;

    for (unsigned f = 0; f < frames; ++f) {
        float* frame = buf + static_cast<size_t>(f) * channels;
        wet_ = aWet * wet_ + (1.0f - aWet) * wetTarget;
        mix_ += (cfg_.mix - mix_) * mixSmooth_;

        float low[2], high[2], absX[2], absD[2];
        for (unsigned c = 0; c < nproc; ++c) {
            const float x = frame[c];
            Channel& st = ch_[c];
            absD[c] = std::fabs(processBiquad(detectorCoeffs_, st.detector, x));
            // Runs even when nothing is cut, as the filter memories must follow the signal for a
            // later cut to start without a jump.
            st.crossover.split(x, low[c], high[c]);
            absX[c] = std::fabs(x);
        }
        float detector = absD[0], level = absX[0];
        if (nproc == 2) {
            detector = signalmath::stereoLevel(absD[0], absD[1], link);
            level = signalmath::stereoLevel(absX[0], absX[1], link);
        }
        // After a reset there is no learnt voice level yet, so the current level stands in for it.
        const float voice = voice_ > 1e-9f ? voice_ : level;

        const float a = detector > fast_ ? attackCoeff_ : releaseCoeff_;
        fast_ = a * fast_ + (1.0f - a) * detector;
        slow_ = aSlow * slow_ + (1.0f - aSlow) * detector;

        const float target = computeTargetReductionDb(fast_, slow_, voice);
        // The voice level is learnt only while nothing is being cut.
        if (target >= 0.0f) voice_ = voiceCoeff_ * voice_ + (1.0f - voiceCoeff_) * level;
        const float ac = target < cut_ ? attackCoeff_ : releaseCoeff_;
        cut_ = ac * cut_ + (1.0f - ac) * target;

        // mix_ scales the cut in dB rather than blending signals: a cut of -8 at mix 0.5 becomes
        // -4 dB.
        const float g = cut_ == 0.0f ? 1.0f : signalmath::dbToLin(mix_ * cut_);
        for (unsigned c = 0; c < nproc; ++c) {
            const float x = frame[c];
            // At full wet_ this is low + high * g, at zero the plain input. The bands sum to a
            // phase-shifted copy even with g at 1, so switching on or off needs the fade.
            frame[c] = x + wet_ * (high[c] * g + low[c] - x);
        }
        // The metric keeps the value of the block's last sample, as a positive number, unlike the
        // maxima below.
        published = -(mix_ * cut_) * wet_;

        const float fastFloored = std::max(fast_, 1e-12f);
        maxFast = std::max(maxFast, fast_);
        maxSlow = std::max(maxSlow, slow_);
        maxVoice = std::max(maxVoice, voice);
        // The ratio is taken per sample, because the separate maxima of both envelopes may come
        // from different moments.
        maxTransient = std::max(maxTransient, fastFloored / std::max(slow_, 1e-12f));
        maxRelative = std::max(maxRelative, fastFloored / std::max(voice, 1e-12f));
    }

    Metrics m;
    m.gainReductionDb = published;
    m.detectorDb = dB(maxFast);
    m.slowDb = dB(maxSlow);
    m.voiceDb = dB(maxVoice);
    const float relativeDb = dB(maxRelative) + kVoiceOffsetDb;
    m.relativeDb = std::max(0.0f, relativeDb);
    m.scoreDb = std::max({0.0f, dB(maxTransient), relativeDb});
    // Uses the same 12 dB scale as conf in the relative mode: a score of 12 over a threshold of 6
    // gives 0.5. It is reported in absolute mode too.
    m.confidence = clampf((m.scoreDb - cfg_.relativeThresholdDb) / 12.0f, 0.0f, 1.0f);
    metrics_ = m;
}

// ---- wrapper ----

DeEsserPlugin::DeEsserPlugin(const nlohmann::json& params, int sampleRate, int channels)
    : sampleRate_(sampleRate), channels_(channels) {
    esser_.prepare(sampleRate_, channels_, configFrom(params));
}

DeEsserConfig DeEsserPlugin::configFrom(const nlohmann::json& p) {
    const DeEsserConfig d;
    DeEsserConfig c;
    c.thresholdDb = GetFloat(p, "threshold_db", d.thresholdDb);
    c.relativeThresholdEnable = GetBoolInt(p, "relative_threshold_enable", d.relativeThresholdEnable);
    c.relativeThresholdDb = GetFloat(p, "relative_threshold_db", d.relativeThresholdDb);
    c.voiceTrackMs = GetFloat(p, "voice_track_ms", d.voiceTrackMs);
    c.absoluteFloorDb = GetFloat(p, "absolute_floor_db", d.absoluteFloorDb);
    c.maxReductionDb = GetFloat(p, "max_reduction_db", d.maxReductionDb);
    c.centerHz = GetFloat(p, "center_hz", d.centerHz);
    c.splitHz = GetFloat(p, "split_hz", d.splitHz);
    c.bandwidthQ = GetFloat(p, "bandwidth_q", d.bandwidthQ);
    c.ratio = GetFloat(p, "ratio", d.ratio);
    c.attackMs = GetFloat(p, "attack_ms", d.attackMs);
    c.releaseMs = GetFloat(p, "release_ms", d.releaseMs);
    c.mix = GetFloat(p, "mix", d.mix);
    c.linkChannels = GetBoolInt(p, "link_channels", d.linkChannels);
    c.enable = GetBoolInt(p, "enable", d.enable);
    c.voiceMinDb = GetFloat(p, "voice_min_db", d.voiceMinDb);
    // Values are left unclamped here, since prepare sanitizes them.
    return c;
}

void DeEsserPlugin::process(float* interleaved, unsigned frames, unsigned channels) noexcept {
    esser_.processInterleaved(interleaved, frames, channels);
}

nlohmann::json DeEsserPlugin::metrics() const {
    const auto& m = esser_.metrics();
    return {{"gain_reduction_db", m.gainReductionDb}, {"detector_db", m.detectorDb}, {"slow_db", m.slowDb},
            {"voice_db", m.voiceDb},                  {"relative_db", m.relativeDb}, {"score_db", m.scoreDb},
            {"confidence", m.confidence}};
}

std::unique_ptr<PluginProcessor::PreparedUpdate> DeEsserPlugin::prepareUpdate(const nlohmann::json& params) const {
    return prepareSettings(configFrom(params));
}

void DeEsserPlugin::applyUpdate(const PreparedUpdate& update) noexcept {
    // Passing the stored rate and channel count leaves the clear condition false, so an update
    // keeps the envelopes and the learnt voice level.
    esser_.prepare(sampleRate_, channels_, preparedSettings<DeEsserConfig>(update));
}

void DeEsserPlugin::resetState() noexcept { esser_.reset(); }

std::unique_ptr<PluginProcessor> MakeDeEsserPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<DeEsserPlugin>(params, sampleRate, channels);
}
