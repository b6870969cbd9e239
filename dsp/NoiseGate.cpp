/*
 * Turns the signal down while its level stays below a threshold, then wraps that processor as a
 * module configured from JSON. For each frame the per-sample loop smooths the mean absolute level
 * across channels, updates a noise-floor estimate, derives the open threshold and steps a state
 * machine whose wanted attenuation is smoothed into one gain shared by the channels. Setters store
 * limited values and recompute the derived coefficients, so a block only reads them. The wrapper
 * turns params into a settings record first and hands it to the setters separately, which lets the
 * reading happen away from the processing thread.
 */
#include "NoiseGate.h"

#include <algorithm>
#include <cmath>

#include "DspParams.h"
#include "SignalMath.h"

using signalmath::clampf;

namespace {

float coeffFor(float ms, float fs) noexcept { return signalmath::msToCoeff(ms, fs, 0.1f); }

}  // namespace

NoiseGate::NoiseGate() noexcept {
    updateCoeffs();
    pub_.effectiveThresholdDb = thresholdDb_;
}

void NoiseGate::setThresholdDb(float db) noexcept {
    thresholdDb_ = db;
    updateCoeffs();
}
void NoiseGate::setRelativeThresholdEnable(bool on) noexcept {
    relativeEnable_ = on;
    updateCoeffs();
}
void NoiseGate::setRelativeThresholdDb(float db) noexcept {
    relativeThresholdDb_ = clampf(db, 3.0f, 30.0f);
    updateCoeffs();
}
void NoiseGate::setAbsoluteFloorDb(float db) noexcept {
    absoluteFloorDb_ = clampf(db, -90.0f, -24.0f);
    updateCoeffs();
}
void NoiseGate::setNoiseTrackMs(float ms) noexcept {
    noiseTrackMs_ = clampf(ms, 150.0f, 5000.0f);
    updateCoeffs();
}
void NoiseGate::setAttenuationDb(float db) noexcept {
    attenuationDb_ = clampf(db, -60.0f, 0.0f);
    updateCoeffs();
}
void NoiseGate::setExpansionRatio(float ratio) noexcept {
    expansionRatio_ = clampf(ratio, 1.0f, 8.0f);
    updateCoeffs();
}
void NoiseGate::setKneeDb(float db) noexcept {
    kneeDb_ = clampf(db, 0.0f, 24.0f);
    updateCoeffs();
}
// The minimum of 0.5 dB keeps the close threshold strictly below the open one, so one level can
// never satisfy both tests.
void NoiseGate::setHysteresisDb(float db) noexcept {
    hysteresisDb_ = clampf(db, 0.5f, 12.0f);
    updateCoeffs();
}
void NoiseGate::setAttackMs(float ms) noexcept {
    attackMs_ = std::max(ms, 0.1f);
    updateCoeffs();
}
void NoiseGate::setReleaseMs(float ms) noexcept {
    releaseMs_ = std::max(ms, 0.1f);
    updateCoeffs();
}
void NoiseGate::setHoldMs(float ms) noexcept {
    holdMs_ = clampf(ms, 0.0f, 2000.0f);
    updateCoeffs();
}
void NoiseGate::setVadInfluence(float amount) noexcept {
    vadInfluence_ = clampf(amount, 0.0f, 1.0f);
    updateCoeffs();
}
// Needs no coefficient update because the block loop reads it directly. A negative value, the
// initial state, switches the threshold shift off and also counts as no speech for the noise-floor
// rise.
void NoiseGate::setVadProbability(float probability) noexcept { vadProbability_ = probability; }
void NoiseGate::setGainSmoothingMs(float openMs, float closeMs) noexcept {
    gainOpenMs_ = std::max(openMs, 0.1f);
    gainCloseMs_ = std::max(closeMs, 0.1f);
    updateCoeffs();
}

// Derives every rate-dependent value from the stored settings, so it must run after a change to
// either. The smoothing coefficients are the weight kept by the old value: nearer 1 means slower.
void NoiseGate::updateCoeffs() noexcept {
    const float fs = static_cast<float>(sampleRate_);
    attackCoeff_ = coeffFor(attackMs_, fs);
    releaseCoeff_ = coeffFor(releaseMs_, fs);
    noiseFall_ = coeffFor(noiseTrackMs_, fs);
    // The floor rises more slowly than it falls: a track time of 1500 ms gives 3750 ms, while 150
    // ms would give 375 ms and is lifted to 900 ms.
    noiseRise_ = coeffFor(std::max(2.5f * noiseTrackMs_, 900.0f), fs);
    // Time constant of 0.4 s, used when the floor lies far below the measured minimum.
    noiseJump_ = static_cast<float>(std::exp(-1.0 / (0.4 * fs)));
    gainOpenCoeff_ = coeffFor(gainOpenMs_, fs);
    gainCloseCoeff_ = coeffFor(gainCloseMs_, fs);
    const double hold = holdMs_ * 0.001 * fs;
    // Rounds to the nearest frame and caps at two seconds; 200 ms at 48000 Hz gives 9600 frames.
    // Zero makes the gate close without holding.
    holdFrames_ = hold <= 0.0 ? 0u : static_cast<unsigned>(std::floor(std::min(hold, 2.0 * fs) + 0.5));
    minimumPeriod_ = std::max(1u, static_cast<unsigned>(std::floor(0.25 * fs)));
}

void NoiseGate::retune(int sampleRate, int channels) noexcept {
    if (sampleRate > 0) sampleRate_ = sampleRate;
    if (channels > 0) channels_ = channels;
    updateCoeffs();
}

// Leaves the envelope and gain alone, so a caller can restart learning without a jump in the
// applied gain.
void NoiseGate::clearLearning() noexcept {
    noiseFloorDb_ = -75.0f;
    pub_.envDb = -120.0f;
    pub_.noiseFloorDb = -75.0f;
    pub_.effectiveThresholdDb = relativeEnable_ ? std::max(absoluteFloorDb_, relativeThresholdDb_ - 75.0f) : thresholdDb_;
    pub_.gainDb = 0.0f;
    pub_.gateOpen = 1;
    lastEnvDb_ = -120.0f;
    // Zero lies above the -24 dB upper limit of the clamped level, so the first frame always
    // replaces it.
    currentMin_ = 0.0f;
    minCounter_ = 0;
    std::fill(std::begin(minima_), std::end(minima_), 0.0f);
    minIndex_ = 0;
    minFill_ = 0;
    state_ = State::Open;
    holdCounter_ = 0;
}

void NoiseGate::prepare(int sampleRate, int channels) noexcept {
    retune(sampleRate, channels);
    clearLearning();
}

// Unlike prepare, this also restarts the envelope and gain, which would otherwise carry a
// non-finite value from frame to frame.
void NoiseGate::reset() noexcept {
    env_ = 0.0f;
    gain_ = 1.0f;
    clearLearning();
}

// Attenuation in positive dB, growing along a smoothstep with the distance below the open
// threshold. The ratio sets the distance to full depth: 2 gives 10 dB, and 8 gives 2.5 dB, raised
// to 4. With ratio 2 and a depth of -20 dB, a level 5 dB under the threshold gives e = 0.5 and 10
// dB of attenuation.
float NoiseGate::closedAttenuationDb(float openThresholdDb, float envDb) const noexcept {
    const float span = clampf(20.0f / std::max(expansionRatio_, 1.0f), 4.0f, 20.0f);
    const float e = std::min(std::max(openThresholdDb - envDb, 0.0f) / span, 1.0f);
    return e * e * (3.0f - 2.0f * e) * std::fabs(attenuationDb_);
}

void NoiseGate::processInterleaved(float* buf, unsigned frames, unsigned channels) noexcept {
    // A changed channel count restarts the floor learning and the gate state before the block is
    // processed; zero is left for process to reject.
    if (channels != 0 && static_cast<int>(channels) != channels_) prepare(sampleRate_, static_cast<int>(channels));
    process(buf, frames, channels);
}

void NoiseGate::process(float* buf, unsigned frames, unsigned channels) noexcept {
    if (buf == nullptr || frames == 0 || channels < 1) return;
    const float invChannels = 1.0f / static_cast<float>(channels);
    const bool vad = vadProbability_ >= 0.0f;
    float openDb = thresholdDb_;

    for (unsigned f = 0; f < frames; ++f) {
        float* frame = buf + static_cast<size_t>(f) * channels;
        float sum = 0.0f;
        for (unsigned c = 0; c < channels; ++c) sum += std::fabs(frame[c]);
        const float level = sum * invChannels;
        const float a = level > env_ ? attackCoeff_ : releaseCoeff_;
        env_ = a * env_ + (1.0f - a) * level;
        const float envDb = signalmath::linToDb(env_, 1e-9f);
        lastEnvDb_ = envDb;

        // Floor candidate: the smallest of the recent quarter-second minima.
        const float clamped = clampf(envDb, -90.0f, -24.0f);
        currentMin_ = std::min(currentMin_, clamped);
        if (++minCounter_ >= minimumPeriod_) {
            minima_[minIndex_] = currentMin_;
            minIndex_ = (minIndex_ + 1) % kMinimaSlots;
            if (minFill_ < kMinimaSlots) ++minFill_;
            // The new period starts from the present level, so an old minimum can't leak into it.
            currentMin_ = clamped;
            minCounter_ = 0;
        }
        // Including the unfinished period lets a sudden drop count at once instead of after a
        // quarter second.
        float candidate = currentMin_;
        for (int i = 0; i < minFill_; ++i) candidate = std::min(candidate, minima_[i]);

        if (candidate < noiseFloorDb_) {
            noiseFloorDb_ = noiseFall_ * noiseFloorDb_ + (1.0f - noiseFall_) * candidate;
        } else if (vadProbability_ < 0.5f && minFill_ == kMinimaSlots) {
            const float b = candidate > noiseFloorDb_ + 10.0f ? noiseJump_ : noiseRise_;
            noiseFloorDb_ = b * noiseFloorDb_ + (1.0f - b) * candidate;
        }

        openDb = relativeEnable_ ? std::max(noiseFloorDb_ + relativeThresholdDb_, absoluteFloorDb_) : thresholdDb_;
        // Likely speech lowers the threshold and unlikely speech raises it: with influence 0.5,
        // probability 1 shifts it by -6 dB and probability 0 by +6 dB.
        if (vad && vadInfluence_ > 0.001f) openDb += (vadProbability_ - 0.5f) * vadInfluence_ * -24.0f;
        // The level against the thresholds, compared in dB (the same order as linearly, down to
        // the -180 dB floor of the level).
        const bool aboveOpen = envDb >= openDb;
        const bool belowClose = envDb <= openDb - hysteresisDb_;

        float attenuation = 0.0f;
        switch (state_) {
        case State::Open:
            if (belowClose) {
                if (holdFrames_ == 0) {
                    state_ = State::Closed;
                    attenuation = closedAttenuationDb(openDb, envDb);
                } else {
                    // The entry frame counts as held, and closing happens once the counter has run
                    // down to 1, so the gain target stays at unity for exactly holdFrames_ frames.
                    holdCounter_ = holdFrames_;
                    state_ = State::Holding;
                }
            }
            break;
        case State::Holding:
            // Only reaching the open threshold cancels the hold; a level between the two
            // thresholds keeps counting down.
            if (aboveOpen) {
                state_ = State::Open;
                holdCounter_ = 0;
            } else if (holdCounter_ >= 2) {
                --holdCounter_;
            } else {
                holdCounter_ = 0;
                state_ = State::Closed;
                attenuation = closedAttenuationDb(openDb, envDb);
            }
            break;
        case State::Closed:
            if (aboveOpen) {
                state_ = State::Open;
                holdCounter_ = 0;
            } else {
                attenuation = closedAttenuationDb(openDb, envDb);
            }
            break;
        }

        const float target = attenuation > 0.0f ? signalmath::dbToLin(-attenuation) : 1.0f;
        // Separate speeds for rising and falling gain; smoothing here also hides the step in the
        // target when the state changes.
        const float g = target > gain_ ? gainOpenCoeff_ : gainCloseCoeff_;
        gain_ = g * gain_ + (1.0f - g) * target;
        for (unsigned c = 0; c < channels; ++c) frame[c] *= gain_;
    }

    // Published once per block from its last frame. The threshold includes the speech shift, and a
    // holding gate is reported as open.
    pub_.envDb = lastEnvDb_;
    pub_.noiseFloorDb = noiseFloorDb_;
    pub_.effectiveThresholdDb = openDb;
    pub_.gainDb = signalmath::linToDb(gain_, 1e-9f);
    pub_.gateOpen = state_ == State::Closed ? 0 : 1;
}

// ---- wrapper ----

NoiseGatePlugin::NoiseGatePlugin(const nlohmann::json& params, int sampleRate, int channels) {
    // Settings go in before prepare, whose restart publishes a threshold computed from them and
    // whose retune recomputes the coefficients for the real rate.
    apply(params);
    gate_.prepare(sampleRate, channels);
}

// These defaults differ from the gate's own initial values, for example a relative threshold of 7
// dB against 12, so an absent key does not mean "leave as is".
NoiseGatePlugin::Settings NoiseGatePlugin::settingsFrom(const nlohmann::json& p) {
    Settings s;
    s.enabled = GetBoolInt(p, "enable", 1) != 0;
    s.thresholdDb = GetFloat(p, "threshold_db", -50.0f);
    s.relativeThresholdDb = GetFloat(p, "relative_threshold_db", 7.0f);
    s.relativeThresholdEnable = GetBoolInt(p, "relative_threshold_enable", 1) != 0;
    s.absoluteFloorDb = GetFloat(p, "absolute_floor_db", -70.0f);
    s.noiseTrackMs = GetFloat(p, "noise_track_ms", 1500.0f);
    s.attackMs = GetFloat(p, "attack_ms", 6.0f);
    s.releaseMs = GetFloat(p, "release_ms", 195.0f);
    s.attenuationDb = GetFloat(p, "attenuation_db", -20.0f);
    s.holdMs = GetFloat(p, "hold_ms", 200.0f);
    s.expansionRatio = GetFloat(p, "expansion_ratio", 2.0f);
    s.kneeDb = GetFloat(p, "knee_db", 10.0f);
    s.hysteresisDb = GetFloat(p, "hysteresis_db", 3.0f);
    return s;
}

void NoiseGatePlugin::apply(const nlohmann::json& params) { apply(settingsFrom(params)); }

// Running state is untouched, so a live update keeps the learned floor and current gain. Speech
// influence and gain smoothing have no key and keep the gate's initial values.
void NoiseGatePlugin::apply(const Settings& s) noexcept {
    enabled_ = s.enabled;
    gate_.setThresholdDb(s.thresholdDb);
    gate_.setRelativeThresholdDb(s.relativeThresholdDb);
    gate_.setRelativeThresholdEnable(s.relativeThresholdEnable);
    gate_.setAbsoluteFloorDb(s.absoluteFloorDb);
    gate_.setNoiseTrackMs(s.noiseTrackMs);
    gate_.setAttackMs(s.attackMs);
    gate_.setReleaseMs(s.releaseMs);
    gate_.setAttenuationDb(s.attenuationDb);
    gate_.setHoldMs(s.holdMs);
    gate_.setExpansionRatio(s.expansionRatio);
    gate_.setKneeDb(s.kneeDb);
    gate_.setHysteresisDb(s.hysteresisDb);
}

void NoiseGatePlugin::process(float* interleaved, unsigned frames, unsigned channels) noexcept {
    // While disabled the samples pass unchanged and the gate's state stands still, to be resumed
    // when enabled again.
    if (enabled_) gate_.processInterleaved(interleaved, frames, channels);
}

nlohmann::json NoiseGatePlugin::metrics() const {
    const auto& p = gate_.published();
    return {{"enabled", enabled_ ? 1 : 0}, {"gate_open", p.gateOpen},    {"gain_db", p.gainDb},
            {"env_db", p.envDb},           {"noise_floor_db", p.noiseFloorDb}, {"effective_threshold_db", p.effectiveThresholdDb}};
}

// Works from the params alone and touches no gate state; it never returns null, so every setting
// can change in place.
std::unique_ptr<PluginProcessor::PreparedUpdate> NoiseGatePlugin::prepareUpdate(const nlohmann::json& params) const {
    return prepareSettings(settingsFrom(params));
}

// The record type must match the one wrapped in prepareUpdate, because the cast behind it is
// unchecked.
void NoiseGatePlugin::applyUpdate(const PreparedUpdate& update) noexcept { apply(preparedSettings<Settings>(update)); }

void NoiseGatePlugin::resetState() noexcept { gate_.reset(); }

std::unique_ptr<PluginProcessor> MakeNoiseGatePlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<NoiseGatePlugin>(params, sampleRate, channels);
}
