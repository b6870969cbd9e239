/*
 * Turns down the low band of interleaved audio while a burst of low-frequency energy stands out.
 * For each frame a one-pole low-pass feeds a fast and a slow envelope, computeTargetCutDb turns
 * these and the tracked voice level into a target in dB, and a hold plus an attack/release
 * smoother turn that target into the gain of the low crossover band. prepare derives the linear
 * thresholds and coefficients the loop reads, so it has to run before the first block. The wrapper
 * splits a settings change in two: prepareUpdate reads the JSON, applyUpdate runs prepare again on
 * the live processor, whose envelopes carry on.
 */
#include "DePopper.h"

#include <algorithm>
#include <cmath>

#include "DspParams.h"

using signalmath::clampf;

namespace {

// Added to the distance between the fast level and the voice, in the decision and in the metrics
// alike. A fast level 5 dB over the voice counts as 8 dB, which a relative threshold of 8 dB does
// not yet let through, as the excess must be above 0.
constexpr float kVoiceOffsetDb = 3.0f;
constexpr float kTransientWeight = 1.0f;
constexpr float kVoiceWeight = 1.0f;

float dB(float x) noexcept { return signalmath::linToDb(x, 1e-12f); }

}  // namespace

DePopperConfig SanitizeDePopperConfig(const DePopperConfig& in) noexcept {
    DePopperConfig c = in;
    c.triggerDb = clampf(c.triggerDb, -36.0f, -3.0f);
    c.relativeThresholdEnable = c.relativeThresholdEnable != 0 ? 1 : 0;
    c.relativeThresholdDb = clampf(c.relativeThresholdDb, 3.0f, 18.0f);
    c.voiceTrackMs = clampf(c.voiceTrackMs, 120.0f, 2500.0f);
    c.absoluteFloorDb = clampf(c.absoluteFloorDb, -90.0f, -24.0f);
    // Must stay 0 or negative: computeTargetCutDb uses it both as the depth, by its magnitude, and
    // as the lower bound of the cut.
    c.reductionDb = clampf(c.reductionDb, -30.0f, 0.0f);
    c.lowBandMix = clampf(c.lowBandMix, 0.0f, 1.0f);
    c.lowBandHz = clampf(c.lowBandHz, 60.0f, 400.0f);
    // Needs lowBandHz already clamped, because the band that is cut may not reach above the band
    // that is detected: 120 Hz with a lowBandHz of 100 becomes 100.
    c.processLowBandHz = std::min(clampf(c.processLowBandHz, 40.0f, 250.0f), c.lowBandHz);
    c.transientThresholdDb = clampf(c.transientThresholdDb, 1.0f, 12.0f);
    c.attackMs = clampf(c.attackMs, 0.2f, 30.0f);
    c.releaseMs = clampf(c.releaseMs, 10.0f, 500.0f);
    c.holdMs = clampf(c.holdMs, 0.0f, 80.0f);
    c.linkChannels = c.linkChannels != 0 ? 1 : 0;
    c.enable = c.enable != 0 ? 1 : 0;
    c.voiceMinDb = clampf(c.voiceMinDb, -90.0f, -24.0f);
    return c;
}

void DePopper::prepare(int sampleRate, int channels, const DePopperConfig& config) noexcept {
    const float fs = sampleRate > 0 ? static_cast<float>(sampleRate) : 48000.0f;
    const int mode = channels < 2 ? 1 : 2;
    // Decided before fs_ and channelMode_ are overwritten below; afterwards the comparison would
    // find no change.
    const bool clear = !prepared_ || std::fabs(fs - fs_) > 0.5f || mode != channelMode_;

    cfg_ = SanitizeDePopperConfig(config);
    enabled_ = cfg_.enable != 0;
    fs_ = fs;
    fsVoice_ = fs > 1.0f ? fs : 48000.0f;
    channelMode_ = mode;
    triggerLin_ = signalmath::dbToLin(cfg_.triggerDb);
    attackCoeff_ = signalmath::msToCoeff(cfg_.attackMs, fs_);
    releaseCoeff_ = signalmath::msToCoeff(cfg_.releaseMs, fs_);
    // Share of the old average kept per frame. 550 ms at 48 kHz is 26400 frames, so the
    // coefficient is about 0.99996 and a step in level is 63% learnt after 26400 frames.
    voiceCoeff_ = static_cast<float>(std::exp(-1.0 / (cfg_.voiceTrackMs * 0.001 * fsVoice_)));
    // Rounded to whole frames: 12 ms at 48 kHz gives 576, and 0 ms gives no hold.
    holdLength_ = static_cast<unsigned>(std::floor(cfg_.holdMs * 0.001 * fs_ + 0.5));
    transientRatio_ = signalmath::dbToLin(cfg_.transientThresholdDb);
    floorLin_ = signalmath::dbToLin(cfg_.absoluteFloorDb);
    voiceMinLin_ = signalmath::dbToLin(cfg_.voiceMinDb);
    // Unlike the coefficients above, this is the share of the remaining distance covered per
    // frame, about 1/480 at 48 kHz.
    mixSmooth_ = 1.0f - static_cast<float>(std::exp(-1.0 / (0.01 * fs_)));
    setupLowPass();
    prepared_ = true;
    // Comes last because reset takes its starting values from cfg_ and enabled_.
    if (clear) reset();
}

void DePopper::setupLowPass() noexcept {
    const double fs = fs_;
    const double fDet = std::clamp(static_cast<double>(cfg_.lowBandHz), 20.0, fs / 4.0);
    detectorPole_ = static_cast<float>(std::exp(-2.0 * signalmath::kPi * fDet / fs));
    const double fsFilter = fs > 1000.0 ? fs : 48000.0;
    // The crossover is held at or below the detector corner, here after the rate limit, so low
    // sample rates keep the same order of the two bands.
    double fx = std::max(20.0, std::min(static_cast<double>(cfg_.processLowBandHz), fDet));
    fx = std::min(fx, 0.45 * fsFilter);
    for (auto& c : ch_) c.crossover.design(fsFilter, fx);
}

// Silences the envelopes, but sets lowBandMix_ and wet_ straight to their targets, so that a fresh
// start does not fade in. A voice_ of 0 means nothing has been learnt yet.
void DePopper::reset() noexcept {
    fast_ = slow_ = prevFast_ = voice_ = cut_ = 0.0f;
    holdCounter_ = 0;
    for (auto& c : ch_) {
        c.detector = 0.0f;
        c.crossover.reset();
    }
    metrics_ = Metrics{};
    lowBandMix_ = cfg_.lowBandMix;
    wet_ = enabled_ ? 1.0f : 0.0f;
}

float DePopper::computeTargetCutDb(float fast, float slow, float voice) const noexcept {
    const bool relative = cfg_.relativeThresholdEnable != 0;
    if (!relative && fast <= triggerLin_) return 0.0f;
    // Floors the slow level at a quarter of the trigger, 12 dB below it. A sound that follows
    // silence is then measured against about -40 dB for a trigger of -28 dB, not against an
    // unbounded ratio.
    const float slowP = std::max({slow, triggerLin_ / 4.0f, 1e-6f});
    // Both modes need the transient over its threshold; compared linearly, so that the
    // logarithms below run only while a pop is a candidate.
    if (fast < transientRatio_ * slowP) return 0.0f;
    // Relative mode has no trigger, so the level and the voice must each clear a minimum instead.
    // Written as a negation, the test also gives no cut for a NaN level.
    if (relative && !(fast > floorLin_ && voice > voiceMinLin_)) return 0.0f;
    const float fastDb = dB(fast);
    const float transient = fastDb - dB(slowP);
    float x = 0.0f, conf = 1.0f;
    if (relative) {
        // Standing out from either reference is enough. With a transient of 10 dB and a fast level
        // 4 dB over the voice, the larger of 10 and 4 + 3 counts; less a threshold of 8 that
        // leaves 2 dB, so x is 0.17.
        const float excess =
            std::max(kTransientWeight * transient, kVoiceWeight * (fastDb - dB(voice) + kVoiceOffsetDb)) - cfg_.relativeThresholdDb;
        if (!(excess > 0.0f && transient >= cfg_.transientThresholdDb)) return 0.0f;
        x = excess / 12.0f;
        // In this mode conf equals s below, so a weak candidate is scaled down twice. In absolute
        // mode it stays 1 and its factor drops out.
        conf = clampf(x, 0.0f, 1.0f);
    } else {
        // Tested again in dB, since rounding in the logarithms can put a level that just passed
        // the linear test under the threshold.
        if (transient < cfg_.transientThresholdDb) return 0.0f;
        x = (fastDb - cfg_.triggerDb) / 12.0f;
    }
    const float s = clampf(x, 0.0f, 1.0f);
    const float k = clampf((transient - cfg_.transientThresholdDb) / 9.0f, 0.0f, 1.0f);
    const float depth = std::fabs(cfg_.reductionDb);
    // Smoothstep of s times the depth, scaled by conf and by how far the transient passes its
    // threshold. In absolute mode with the defaults, fast at -22 dB and slow at -33 dB give s =
    // 0.5, a smoothstep of 0.5, a transient of 11 dB and k = 1: the cut is 0.5 * 14 = 7 dB.
    const float cut = -(0.35f + 0.65f * conf) * s * s * (3.0f - 2.0f * s) * depth * (0.35f + 0.65f * k);
    return std::max(cut, cfg_.reductionDb);
}

void DePopper::processInterleaved(float* buf, unsigned frames, unsigned channels) noexcept {
    if (buf == nullptr || frames == 0 || channels == 0) return;
    // After a switch-off the loop keeps running until the fade has died away, roughly 110 ms from
    // full wet. From then on the buffer is left as it is, and envelopes and metrics stand still.
    if (!enabled_ && wet_ < 1e-4f) return;

    // Same speed up and down, and at least 120 ms even with a shorter release, so that slow lags
    // behind fast at an onset. That gap is the transient being looked for.
    const float aSlow = signalmath::msToCoeff(std::max(cfg_.releaseMs, 120.0f), fs_);
    const float aWet = static_cast<float>(std::exp(-1.0 / (0.012 * fs_)));
    const float wetTarget = enabled_ ? 1.0f : 0.0f;
    // Of a frame with more than two channels, the first two are processed and the rest pass
    // through; the stride still counts them all.
    const unsigned nproc = channels >= 2 ? 2 : 1;
    const bool link = cfg_.linkChannels != 0;
    const float slowFloor = std::max(triggerLin_ / 4.0f, 1e-6f);

    // Block maxima, kept linear; the metrics are their levels in dB.
    float maxFast = 0.0f, maxSlow = 0.0f, maxVoice = 0.0f, maxTransient = 0.0f, maxRise = 0.0f, maxRelative = 0.0f;
    float maxReduction = 0.0f, minTarget = 0.0f;

    // The running state lives in locals for the block: the stores into the buffer could alias
    // the members and would force a reload of every one of them per sample.
    Channel ch[2] = {ch_[0], ch_[1]};
    float fast = fast_, slow = slow_, prevFast = prevFast_, voiceLevel = voice_, cut = cut_, wet = wet_, lowMix = lowBandMix_;
    unsigned hold = holdCounter_;
    const float mixTarget = cfg_.lowBandMix, mixSmooth = mixSmooth_, pole = detectorPole_;
    const float attack = attackCoeff_, release = releaseCoeff_, voiceCoeff = voiceCoeff_;
    const unsigned holdLength = holdLength_;

    for (unsigned f = 0; f < frames; ++f) {
        float* frame = buf + static_cast<size_t>(f) * channels;
        wet = aWet * wet + (1.0f - aWet) * wetTarget;
        // Share of the cut that reaches the low band, glided so that a settings change does not
        // step. A cut of 6 dB (gain 0.5) at 0.85 gives a gain of 1 - 0.5 * 0.85 = 0.575.
        lowMix += (mixTarget - lowMix) * mixSmooth;

        float low[2], high[2], absX[2], absD[2];
        for (unsigned c = 0; c < nproc; ++c) {
            const float x = frame[c];
            Channel& st = ch[c];
            st.detector = pole * st.detector + (1.0f - pole) * x;
            st.crossover.split(x, low[c], high[c]);
            absX[c] = std::fabs(x);
            absD[c] = std::fabs(st.detector);
        }
        float level = absX[0], band = absD[0];
        if (nproc == 2) {
            level = signalmath::stereoLevel(absX[0], absX[1], link);
            band = signalmath::stereoLevel(absD[0], absD[1], link);
        }

        prevFast = fast;
        const float a = band > fast ? attack : release;
        fast = a * fast + (1.0f - a) * band;
        slow = aSlow * slow + (1.0f - aSlow) * band;
        // Until something has been learnt after a reset, the level of the frame itself stands in
        // for the voice.
        const float voice = voiceLevel > 1e-9f ? voiceLevel : level;

        float target = computeTargetCutDb(fast, slow, voice);
        const float rawTarget = target;
        // The voice level is learnt only while no pop is being cut.
        if (target >= 0.0f) voiceLevel = voiceCoeff * voiceLevel + (1.0f - voiceCoeff) * level;
        // Has to follow the learning step: the hold below replaces target with the running cut,
        // which is negative and would stop the learning.
        if (target < 0.0f) {
            hold = holdLength;
        } else if (hold > 0) {
            // With target equal to cut the smoother stands still, so the cut stays at the depth it
            // had reached until the counter runs out; then the release begins.
            --hold;
            target = cut;
        }
        const float ac = target < cut ? attack : release;
        cut = ac * cut + (1.0f - ac) * target;

        // A cut of less than 1e-5 dB is a gain of 1 to float precision.
        const float g = cut > -1e-5f ? 1.0f : 1.0f - (1.0f - signalmath::dbToLin(cut)) * lowMix;
        for (unsigned c = 0; c < nproc; ++c) {
            const float x = frame[c];
            // Crossfade between the dry sample and the recombined bands: wet 0 leaves x, wet 1
            // gives low * g + high.
            frame[c] = x + wet * (low[c] * g + high[c] - x);
        }

        const float fastFloored = std::max(fast, 1e-12f);
        maxFast = std::max(maxFast, fast);
        maxSlow = std::max(maxSlow, slow);
        maxVoice = std::max(maxVoice, voice);
        maxTransient = std::max(maxTransient, fastFloored / std::max(slow, slowFloor));
        maxRise = std::max(maxRise, (fast + 1e-9f) / (prevFast + 1e-9f));
        maxRelative = std::max(maxRelative, fastFloored / std::max(voice, 1e-12f));
        // Follows the wet fade but not lowMix, so it states the smoothed cut and not the final
        // gain of the low band.
        maxReduction = std::max(maxReduction, wet * -cut);
        minTarget = std::min(minTarget, rawTarget);
    }
    // Every running value loaded into a local above has to be stored back here, or it would
    // restart from its old value with each block.
    ch_[0] = ch[0];
    ch_[1] = ch[1];
    fast_ = fast;
    slow_ = slow;
    prevFast_ = prevFast;
    voice_ = voiceLevel;
    cut_ = cut;
    wet_ = wet;
    lowBandMix_ = lowMix;
    holdCounter_ = hold;

    // Each maximum is taken on its own over the block, so the values can stem from different
    // frames. Score and confidence are worked out from them in both modes, apart from the decision
    // that made the cut.
    Metrics m;
    m.fastDb = dB(maxFast);
    m.slowDb = dB(maxSlow);
    m.voiceDb = dB(maxVoice);
    const float transientDb = dB(maxTransient);
    const float relativeDb = dB(maxRelative) + kVoiceOffsetDb;
    m.transientDb = std::max(0.0f, transientDb);
    m.riseDb = std::max(0.0f, dB(maxRise));
    m.relativeDb = std::max(0.0f, relativeDb);
    m.popScoreDb = std::max({0.0f, transientDb, relativeDb});
    m.confidence = clampf((m.popScoreDb - cfg_.relativeThresholdDb) / 12.0f, 0.0f, 1.0f);
    m.gainReductionDb = maxReduction;
    m.targetCutDb = minTarget;
    metrics_ = m;
}

// ---- wrapper ----

DePopperPlugin::DePopperPlugin(const nlohmann::json& params, int sampleRate, int channels)
    : sampleRate_(sampleRate), channels_(channels) {
    popper_.prepare(sampleRate_, channels_, configFrom(params));
}

DePopperConfig DePopperPlugin::configFrom(const nlohmann::json& p) {
    const DePopperConfig d;
    DePopperConfig c;
    c.triggerDb = GetFloat(p, "trigger_db", d.triggerDb);
    c.relativeThresholdEnable = GetBoolInt(p, "relative_threshold_enable", d.relativeThresholdEnable);
    c.relativeThresholdDb = GetFloat(p, "relative_threshold_db", d.relativeThresholdDb);
    c.voiceTrackMs = GetFloat(p, "voice_track_ms", d.voiceTrackMs);
    c.absoluteFloorDb = GetFloat(p, "absolute_floor_db", d.absoluteFloorDb);
    c.reductionDb = GetFloat(p, "reduction_db", d.reductionDb);
    c.lowBandMix = GetFloat(p, "low_band_mix", d.lowBandMix);
    c.lowBandHz = GetFloat(p, "low_band_hz", d.lowBandHz);
    c.processLowBandHz = GetFloat(p, "process_low_band_hz", d.processLowBandHz);
    c.transientThresholdDb = GetFloat(p, "transient_threshold_db", d.transientThresholdDb);
    c.attackMs = GetFloat(p, "attack_ms", d.attackMs);
    c.releaseMs = GetFloat(p, "release_ms", d.releaseMs);
    c.holdMs = GetFloat(p, "hold_ms", d.holdMs);
    c.linkChannels = GetBoolInt(p, "link_channels", d.linkChannels);
    c.enable = GetBoolInt(p, "enable", d.enable);
    c.voiceMinDb = GetFloat(p, "voice_min_db", d.voiceMinDb);
    return c;
}

void DePopperPlugin::process(float* interleaved, unsigned frames, unsigned channels) noexcept {
    popper_.processInterleaved(interleaved, frames, channels);
}

nlohmann::json DePopperPlugin::metrics() const {
    const auto& m = popper_.metrics();
    // The signs differ: gain_reduction_db is positive for a cut, target_cut_db is 0 or negative
    // and is taken before the hold.
    return {{"gain_reduction_db", m.gainReductionDb}, {"fast_db", m.fastDb},     {"slow_db", m.slowDb},
            {"transient_db", m.transientDb},          {"relative_db", m.relativeDb}, {"voice_db", m.voiceDb},
            {"pop_score_db", m.popScoreDb},           {"confidence", m.confidence},  {"rise_db", m.riseDb},
            {"target_cut_db", m.targetCutDb}};
}

std::unique_ptr<PluginProcessor::PreparedUpdate> DePopperPlugin::prepareUpdate(const nlohmann::json& params) const {
    return prepareSettings(configFrom(params));
}

void DePopperPlugin::applyUpdate(const PreparedUpdate& update) noexcept {
    // Rate and channels are those of the constructor, so prepare finds no reason to clear. An
    // enable or mix change then glides through wet_ and lowBandMix_.
    popper_.prepare(sampleRate_, channels_, preparedSettings<DePopperConfig>(update));
}

void DePopperPlugin::resetState() noexcept { popper_.reset(); }

std::unique_ptr<PluginProcessor> MakeDePopperPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<DePopperPlugin>(params, sampleRate, channels);
}
