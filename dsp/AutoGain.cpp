/*
 * Levels speech by measuring each block, judging how likely it is to be voice, and gliding one
 * gain toward a target level. Within a block the steps build on each other: confidences set the
 * speech state, that state decides which levels are learned, and the learned levels set the
 * desired gain. Filter memories, learned levels, counters and the gain carry over between blocks,
 * while prepare keeps them unless the rate or channel mode changes. AutoGainPlugin wraps this for
 * JSON parameters, turning them into a clamped config before use and supplying the external voice
 * probability ahead of each block.
 */
#include "AutoGain.h"

#include <algorithm>
#include <cmath>

#include "DspParams.h"
#include "SignalMath.h"

using signalmath::clampf;

namespace {

float dB(float x) noexcept { return signalmath::linToDb(x, 1e-12f); }

// exp(-n / (seconds * fs)): one block's step of a one-pole glide with that time constant.
float blockCoeffSeconds(double seconds, unsigned frames, double fs) noexcept {
    // For 480 frames at 48000 Hz and 1 second this is exp(-0.01), about 0.99: the old value keeps
    // 99 percent and the new one gets 1 percent. Using the frame count keeps the glide's speed
    // independent of block size.
    return static_cast<float>(std::exp(-static_cast<double>(frames) / (seconds * fs)));
}

}  // namespace

// Takes a config, not JSON, and returns a copy with its fields limited. The ranges uphold rules
// the processing needs: minGainDb <= 0 <= maxGainDb, so the final gain clamp has ordered bounds
// that include unity, and inputConfidenceRangeDb is at least 3, so dividing by it is sound.
AutoGainConfig ParseAutoGainFromJson(const AutoGainConfig& in) noexcept {
    AutoGainConfig c = in;
    c.targetVoiceDb = clampf(c.targetVoiceDb, -60.0f, -9.0f);
    c.strength = clampf(c.strength, 0.0f, 1.0f);
    c.maxGainDb = clampf(c.maxGainDb, 0.0f, 24.0f);
    c.minGainDb = clampf(c.minGainDb, -24.0f, 0.0f);
    c.gainUpMs = clampf(c.gainUpMs, 100.0f, 6000.0f);
    c.gainDownMs = clampf(c.gainDownMs, 20.0f, 2000.0f);
    c.silenceReturnMs = clampf(c.silenceReturnMs, 250.0f, 10000.0f);
    c.holdMs = clampf(c.holdMs, 0.0f, 2000.0f);
    c.voiceConfidenceThreshold = clampf(c.voiceConfidenceThreshold, 0.05f, 0.95f);
    c.noiseGuardDb = clampf(c.noiseGuardDb, -90.0f, -24.0f);
    c.maxOutputNoiseDb = clampf(c.maxOutputNoiseDb, -90.0f, -24.0f);
    c.peakGuardDb = clampf(c.peakGuardDb, -12.0f, -0.5f);
    c.speechLowHz = clampf(c.speechLowHz, 40.0f, 500.0f);
    c.speechHighHz = clampf(c.speechHighHz, 1000.0f, 12000.0f);
    c.transientRejectDb = clampf(c.transientRejectDb, 2.0f, 24.0f);
    c.mix = clampf(c.mix, 0.0f, 1.0f);
    c.linkChannels = c.linkChannels != 0 ? 1 : 0;
    c.inputNoiseFloorInitialDb = clampf(c.inputNoiseFloorInitialDb, -90.0f, -30.0f);
    c.inputConfidenceWeight = clampf(c.inputConfidenceWeight, 0.0f, 1.0f);
    c.inputConfidenceFloorOffsetDb = clampf(c.inputConfidenceFloorOffsetDb, 0.0f, 30.0f);
    c.inputConfidenceRangeDb = clampf(c.inputConfidenceRangeDb, 3.0f, 40.0f);
    c.candidateMinSpeechConfidence = clampf(c.candidateMinSpeechConfidence, 0.0f, 1.0f);
    c.candidateMinInputConfidence = clampf(c.candidateMinInputConfidence, 0.0f, 1.0f);
    c.speechConfidenceLearningThreshold = clampf(c.speechConfidenceLearningThreshold, 0.0f, 1.0f);
    c.inputNoiseFloorFallMs = clampf(c.inputNoiseFloorFallMs, 50.0f, 5000.0f);
    c.inputNoiseFloorRiseMs = clampf(c.inputNoiseFloorRiseMs, 500.0f, 30000.0f);
    c.attackGraceMs = clampf(c.attackGraceMs, 0.0f, 500.0f);
    c.exitConfidenceDrop = clampf(c.exitConfidenceDrop, 0.0f, 0.5f);
    c.inputTransientRejectExtraDb = clampf(c.inputTransientRejectExtraDb, 0.0f, 24.0f);
    c.inputTransientRejectScale = clampf(c.inputTransientRejectScale, 0.0f, 1.0f);
    c.enable = c.enable != 0 ? 1 : 0;
    return c;
}

// Filters and state are set from the default config, so the object can process before prepare is
// called.
AutoGain::AutoGain() noexcept {
    setupFilters();
    reset();
}

// Can be called again while running. A config change alone keeps the filters' memory, the gain and
// the learned levels, so the sound does not jump.
void AutoGain::prepare(int sampleRate, int channels, const AutoGainConfig& config) noexcept {
    const AutoGainConfig next = ParseAutoGainFromJson(config);
    const float fs = sampleRate > 0 ? static_cast<float>(sampleRate) : 48000.0f;
    const int mode = channels < 2 ? 1 : 2;
    // Compared with the old fs_ and channelMode_, so this must run before they are overwritten
    // below.
    const bool clear = std::fabs(fs - fs_) > 0.5f || mode != channelMode_;
    // A new initial floor replaces the learned one just when no speech or hold is under way;
    // during speech it would shift the confidence mid-word.
    const bool restartFloor = !clear && std::fabs(next.inputNoiseFloorInitialDb - cfg_.inputNoiseFloorInitialDb) > 0.01f &&
                              !speechActive_ && holdCounter_ == 0;

    cfg_ = next;
    fs_ = fs;
    channelMode_ = mode;
    // Reads cfg_ and fs_, so it follows their assignment. It also comes before any reset.
    setupFilters();
    if (clear) {
        reset();
    } else if (restartFloor) {
        inputFloorDb_ = cfg_.inputNoiseFloorInitialDb;
    }
    // A fresh module starts at its mix; later changes glide.
    if (clear || !prepared_) mix_ = cfg_.mix;
    prepared_ = true;
}

// Derives the per-sample coefficients and frame counts from cfg_ and fs_. It leaves the filter
// memories alone.
void AutoGain::setupFilters() noexcept {
    const double fs = fs_;
    const double fLo = std::min(std::max(static_cast<double>(cfg_.speechLowHz), 20.0), 0.2 * fs);
    // Keeps the upper corner above the lower one and below half the sample rate: at 8000 Hz a
    // setting of 12000 becomes 3600.
    const double fHi = std::min(std::max(static_cast<double>(cfg_.speechHighHz), fLo + 100.0), 0.45 * fs);
    lowPole_ = static_cast<float>(std::exp(-2.0 * signalmath::kPi * fLo / fs));
    highPole_ = static_cast<float>(std::exp(-2.0 * signalmath::kPi * fHi / fs));
    // A 10 ms glide per sample; at 48000 Hz each step covers about 0.2 percent of the remaining
    // distance.
    mixSmooth_ = 1.0f - static_cast<float>(std::exp(-1.0 / (0.01 * fs)));
    // Rounded to whole frames: 200 ms at 48000 Hz is 9600.
    holdLength_ = static_cast<unsigned>(std::floor(cfg_.holdMs * 0.001 * fs + 0.5));
    graceLength_ = static_cast<unsigned>(std::floor(cfg_.attackGraceMs * 0.001 * fs + 0.5));
}

// Forgets everything learned but leaves the config and mix_ alone, so a reset does not make the
// mix glide again.
void AutoGain::reset() noexcept {
    std::fill(std::begin(lowMem_), std::end(lowMem_), 0.0f);
    std::fill(std::begin(bandMem_), std::end(bandMem_), 0.0f);
    speechFloorDb_ = -75.0f;
    inputFloorDb_ = cfg_.inputNoiseFloorInitialDb;
    speechDb_ = -60.0f;
    gainDb_ = 0.0f;
    holdCounter_ = graceCounter_ = 0;
    speechActive_ = false;
    // Negative means no external probability. AutoGainPlugin sets its own value again before the
    // next block.
    externalVad_ = -1.0f;
    pub_ = Published{};
    pub_.inputNoiseFloorDb = inputFloorDb_;
}

// A non-finite value counts as no external probability, which keeps NaN out of the confidence.
void AutoGain::setExternalVad(float p) noexcept { externalVad_ = std::isfinite(p) ? clampf(p, -1.0f, 1.0f) : -1.0f; }

// The lower limits of 0.1 ms and one frame keep the exponent finite and below zero.
float AutoGain::msToBlockCoeff(float ms, unsigned frames) const noexcept {
    return blockCoeffSeconds(std::max(ms, 0.1f) * 0.001, std::max(frames, 1u), fs_);
}

// Works in place. An empty or null buffer returns early, leaving state and published values as
// they were, and also avoids dividing by zero frames.
void AutoGain::processInterleaved(float* buf, unsigned frames, unsigned channels) noexcept {
    if (buf == nullptr || frames == 0 || channels == 0) return;
    const AutoGainConfig& c = cfg_;
    // At most two channels are measured, but the gain is applied to every channel of the frame.
    const unsigned nA = channels >= 2 ? 2 : 1;
    const bool link = c.linkChannels != 0;

    // 1-2. Speech-band split and block measures.
    double sumIn = 0.0, sumBand = 0.0;
    float peak = 0.0f;
    for (unsigned f = 0; f < frames; ++f) {
        const float* frame = buf + static_cast<size_t>(f) * channels;
        float in[2], band[2];
        for (unsigned ch = 0; ch < nA; ++ch) {
            const float x = frame[ch];
            lowMem_[ch] = lowPole_ * lowMem_[ch] + (1.0f - lowPole_) * x;
            // Subtracting the low-pass output leaves the part above the lower corner; the second
            // low-pass then removes what lies above the upper corner. Both memories run on across
            // blocks.
            bandMem_[ch] = highPole_ * bandMem_[ch] + (1.0f - highPole_) * (x - lowMem_[ch]);
            in[ch] = std::fabs(x);
            band[ch] = std::fabs(bandMem_[ch]);
        }
        float vIn = in[0], vBand = band[0];
        if (nA == 2) {
            vIn = signalmath::stereoLevel(in[0], in[1], link);
            vBand = signalmath::stereoLevel(band[0], band[1], link);
        }
        sumIn += static_cast<double>(vIn) * vIn;
        sumBand += static_cast<double>(vBand) * vBand;
        peak = std::max(peak, vIn);
    }
    const float inputDb = dB(static_cast<float>(std::sqrt(sumIn / frames)));
    const float speechDb = dB(static_cast<float>(std::sqrt(sumBand / frames)));
    const float peakDb = dB(peak);
    // Peak over RMS in dB. Clicks have a high crest, steady sound a low one.
    const float crest = peakDb - inputDb;

    // 3. Confidences.
    float cs = clampf((speechDb - speechFloorDb_ - 3.0f) / 15.0f, 0.0f, 1.0f);
    // Speech confidence starts 3 dB above the learned floor and is full at 18 dB: a band level of
    // -64.5 over a floor of -75 gives (10.5 - 3) / 15 = 0.5. A click cuts that to 0.175.
    if (crest > c.transientRejectDb) cs *= 0.35f;
    // With an offset of 10 and a range of 20, input 20 dB above its floor gives (20 - 10) / 20 =
    // 0.5.
    float ci = clampf((inputDb - inputFloorDb_ - c.inputConfidenceFloorOffsetDb) / c.inputConfidenceRangeDb, 0.0f, 1.0f);
    if (crest > c.transientRejectDb + c.inputTransientRejectExtraDb) ci *= c.inputTransientRejectScale;
    float conf = std::max(c.inputConfidenceWeight * ci, cs);
    // When both measures reach their minimum, the confidence is lifted to the threshold, just
    // enough to enter speech below. The external blend that follows can still pull it down again.
    if (cs >= c.candidateMinSpeechConfidence && ci >= c.candidateMinInputConfidence && inputDb > c.noiseGuardDb)
        conf = std::max(conf, c.voiceConfidenceThreshold);
    // The external probability carries 65 percent of the weight: 0 against an own confidence of
    // 0.5 gives 0.175, and 1 against 0 gives 0.65.
    if (externalVad_ >= 0.0f) conf = clampf(0.65f * externalVad_ + 0.35f * conf, 0.0f, 1.0f);

    // 4. Speech state, with the attack grace.
    if (speechActive_) {
        // Leaving speech takes a lower confidence or a level 6 dB further down than entering it,
        // so values near the threshold do not toggle the state. A threshold of 0.5 with a drop of
        // 0.1 holds speech down to 0.4.
        speechActive_ = conf >= std::max(c.voiceConfidenceThreshold - c.exitConfidenceDrop, 0.05f) && inputDb > c.noiseGuardDb - 6.0f;
    } else if (conf >= c.voiceConfidenceThreshold && inputDb > c.noiseGuardDb) {
        speechActive_ = true;
        graceCounter_ = graceLength_;
    }
    // Taken before the counter is reduced, so the block that starts speech counts in full. With a
    // grace of 960 frames and blocks of 480, two blocks are treated as speech even if the state
    // drops after the first.
    const bool inSpeech = speechActive_ || graceCounter_ > 0;
    graceCounter_ = graceCounter_ > frames ? graceCounter_ - frames : 0;

    // 5-6. Learning.
    bool learnInputFloor = true;
    if (inSpeech) {
        const float k = blockCoeffSeconds(0.4, frames, fs_);
        // The speech level averages over 0.4 seconds and stands still outside speech, so pauses do
        // not drag it down and raise the gain.
        speechDb_ = k * speechDb_ + (1.0f - k) * speechDb;
        holdCounter_ = holdLength_;
        // Confident speech must not teach the input floor; weaker speech still may.
        if (cs >= c.speechConfidenceLearningThreshold) learnInputFloor = false;
    } else {
        const float target = std::min(inputDb, speechDb);
        // The floor falls in 0.8 seconds but rises in 4, so it finds quiet quickly and is slow to
        // follow speech that went undetected.
        const float k = blockCoeffSeconds(speechDb < speechFloorDb_ ? 0.8 : 4.0, frames, fs_);
        speechFloorDb_ = k * speechFloorDb_ + (1.0f - k) * target;
        holdCounter_ = holdCounter_ > frames ? holdCounter_ - frames : 0;
    }
    if (learnInputFloor) {
        const float k = msToBlockCoeff(inputFloorDb_ > inputDb ? c.inputNoiseFloorFallMs : c.inputNoiseFloorRiseMs, frames);
        // Capping the target at -35 dB keeps long loud input from teaching a floor so high that
        // voice no longer stands out.
        inputFloorDb_ = k * inputFloorDb_ + (1.0f - k) * std::min(inputDb, -35.0f);
    }
    // Silence begins in the block where the hold runs out: a hold of 960 with blocks of 480 leaves
    // one held block, and the second is silent.
    const bool silence = !inSpeech && holdCounter_ == 0;

    // 7-8. Desired gain and guards.
    float desired = 0.0f, instant = 0.0f;
    if (!silence) {
        // With a target of -20, a learned level of -30 and strength 0.5 the gain is 5 dB. A block
        // at -24 wants 2 dB, and the smaller wins, so a loud block lowers the gain at once while a
        // quiet one cannot raise it past the average.
        desired = (c.targetVoiceDb - speechDb_) * c.strength;
        instant = speechDb > c.noiseGuardDb ? (c.targetVoiceDb - speechDb) * c.strength : desired;
        desired = std::min(desired, instant);
    }
    int noiseGuard = 0, peakGuard = 0;
    // Limits how far the gain may lift the noise: a floor of -60 with 20 dB would reach -40, so a
    // limit of -50 leaves 10 dB.
    if (speechFloorDb_ + desired > c.maxOutputNoiseDb) {
        desired = c.maxOutputNoiseDb - speechFloorDb_;
        noiseGuard = 1;
    }
    // Comes after the noise guard and can only lower the result further: a peak of -6 with a guard
    // of -3 allows 3 dB.
    if (peakDb + desired > c.peakGuardDb) {
        desired = c.peakGuardDb - peakDb;
        peakGuard = 1;
    }
    // Last, so the configured gain limits win over both guards.
    desired = clampf(desired, c.minGainDb, c.maxGainDb);

    // 9. Gain motion.
    int fastDrop = 0;
    if (silence) {
        const float k = msToBlockCoeff(c.silenceReturnMs, frames);
        // Decays toward 0 dB, unity gain, whatever the desired value is.
        gainDb_ = k * gainDb_;
    } else {
        float ms = c.gainUpMs;
        fastDrop = gainDb_ - desired >= 3.0f ? 1 : 0;
        // Drops of 3 dB or more use at most 80 ms: going from 12 to 8 dB with gainDownMs at 200
        // takes the 80 ms constant. A setting already below 80 is kept.
        if (!(desired > gainDb_)) ms = (c.gainDownMs > 80.0f && fastDrop) ? 80.0f : c.gainDownMs;
        const float k = msToBlockCoeff(ms, frames);
        gainDb_ = k * gainDb_ + (1.0f - k) * desired;
    }

    // 10. Output through the smoothed mix; the gain is constant within the block.
    if (c.enable != 0 && (mix_ > 0.0f || c.mix > 0.0f)) {
        // Skipped when disabled or when the mix is and stays zero; the measuring above has run
        // either way, so the learned levels are current when it is switched on.
        const float g = signalmath::dbToLin(gainDb_);
        for (unsigned f = 0; f < frames; ++f) {
            mix_ += (c.mix - mix_) * mixSmooth_;
            // Blends dry and gained signal: a gain of 2 at mix 0.5 scales by 1.5, and mix 0 leaves
            // the sample unchanged.
            const float scale = 1.0f + (g - 1.0f) * mix_;
            float* frame = buf + static_cast<size_t>(f) * channels;
            for (unsigned ch = 0; ch < channels; ++ch) frame[ch] *= scale;
        }
    }

    // 11. Published values.
    pub_.inputLevelDb = inputDb;
    pub_.speechLevelDb = speechDb;
    pub_.noiseFloorDb = speechFloorDb_;
    pub_.inputNoiseFloorDb = inputFloorDb_;
    pub_.speechConfidence = cs;
    pub_.inputConfidence = ci;
    pub_.voiceConfidence = conf;
    pub_.instantDesiredGainDb = instant;
    pub_.desiredGainDb = desired;
    pub_.currentGainDb = gainDb_;
    pub_.peakGuardActive = peakGuard;
    pub_.noiseGuardActive = noiseGuard;
    pub_.fastDropActive = fastDrop;
    pub_.frozen = silence ? 1 : 0;
}

// ---- wrapper ----

AutoGainPlugin::AutoGainPlugin(const nlohmann::json& params, int sampleRate, int channels)
    : sampleRate_(sampleRate), channels_(channels) {
    vadProbability_ = GetFloat(params, "vad_probability", -1.0f);
    gain_.prepare(sampleRate_, channels_, configFrom(params));
}

// Missing keys take the value of a default config, not of the running one, so an update replaces
// the whole setting.
AutoGainConfig AutoGainPlugin::configFrom(const nlohmann::json& p) {
    const AutoGainConfig d;
    AutoGainConfig c;
    c.targetVoiceDb = GetFloat(p, "target_voice_db", d.targetVoiceDb);
    c.strength = GetFloat(p, "strength", d.strength);
    c.maxGainDb = GetFloat(p, "max_gain_db", d.maxGainDb);
    c.minGainDb = GetFloat(p, "min_gain_db", d.minGainDb);
    c.gainUpMs = GetFloat(p, "gain_up_ms", d.gainUpMs);
    c.gainDownMs = GetFloat(p, "gain_down_ms", d.gainDownMs);
    c.silenceReturnMs = GetFloat(p, "silence_return_ms", d.silenceReturnMs);
    c.holdMs = GetFloat(p, "hold_ms", d.holdMs);
    c.voiceConfidenceThreshold = GetFloat(p, "voice_confidence_threshold", d.voiceConfidenceThreshold);
    c.noiseGuardDb = GetFloat(p, "noise_guard_db", d.noiseGuardDb);
    c.maxOutputNoiseDb = GetFloat(p, "max_output_noise_db", d.maxOutputNoiseDb);
    c.peakGuardDb = GetFloat(p, "peak_guard_db", d.peakGuardDb);
    c.speechLowHz = GetFloat(p, "speech_low_hz", d.speechLowHz);
    c.speechHighHz = GetFloat(p, "speech_high_hz", d.speechHighHz);
    c.transientRejectDb = GetFloat(p, "transient_reject_db", d.transientRejectDb);
    c.mix = GetFloat(p, "mix", d.mix);
    c.linkChannels = GetBoolInt(p, "link_channels", d.linkChannels);
    c.inputNoiseFloorInitialDb = GetFloat(p, "input_noise_floor_initial_db", d.inputNoiseFloorInitialDb);
    c.inputConfidenceWeight = GetFloat(p, "input_confidence_weight", d.inputConfidenceWeight);
    c.inputConfidenceFloorOffsetDb = GetFloat(p, "input_confidence_floor_offset_db", d.inputConfidenceFloorOffsetDb);
    c.inputConfidenceRangeDb = GetFloat(p, "input_confidence_range_db", d.inputConfidenceRangeDb);
    c.candidateMinSpeechConfidence = GetFloat(p, "candidate_min_speech_confidence", d.candidateMinSpeechConfidence);
    c.candidateMinInputConfidence = GetFloat(p, "candidate_min_input_confidence", d.candidateMinInputConfidence);
    c.speechConfidenceLearningThreshold =
        GetFloat(p, "speech_confidence_learning_threshold", d.speechConfidenceLearningThreshold);
    c.inputNoiseFloorFallMs = GetFloat(p, "input_noise_floor_fall_ms", d.inputNoiseFloorFallMs);
    c.inputNoiseFloorRiseMs = GetFloat(p, "input_noise_floor_rise_ms", d.inputNoiseFloorRiseMs);
    c.attackGraceMs = GetFloat(p, "attack_grace_ms", d.attackGraceMs);
    c.exitConfidenceDrop = GetFloat(p, "exit_confidence_drop", d.exitConfidenceDrop);
    c.inputTransientRejectExtraDb = GetFloat(p, "input_transient_reject_extra_db", d.inputTransientRejectExtraDb);
    c.inputTransientRejectScale = GetFloat(p, "input_transient_reject_scale", d.inputTransientRejectScale);
    c.enable = GetBoolInt(p, "enable", d.enable);
    return ParseAutoGainFromJson(c);
}

void AutoGainPlugin::process(float* interleaved, unsigned frames, unsigned channels) noexcept {
    // Repeated for each block because resetting gain_ clears the value there.
    gain_.setExternalVad(vadProbability_);
    gain_.processInterleaved(interleaved, frames, channels);
}

nlohmann::json AutoGainPlugin::metrics() const {
    const auto& p = gain_.published();
    return {{"input_level_db", p.inputLevelDb},
            {"speech_level_db", p.speechLevelDb},
            {"noise_floor_db", p.noiseFloorDb},
            {"input_noise_floor_db", p.inputNoiseFloorDb},
            {"speech_confidence", p.speechConfidence},
            {"input_confidence", p.inputConfidence},
            {"voice_confidence", p.voiceConfidence},
            {"instant_desired_gain_db", p.instantDesiredGainDb},
            {"desired_gain_db", p.desiredGainDb},
            {"current_gain_db", p.currentGainDb},
            {"peak_guard_active", p.peakGuardActive},
            {"noise_guard_active", p.noiseGuardActive},
            {"fast_drop_active", p.fastDropActive},
            {"frozen", p.frozen}};
}

namespace {
// Carries both parts of an update together, so the probability and the config change between the
// same two blocks.
struct AutoGainUpdate {
    float vadProbability;
    AutoGainConfig config;
};
}  // namespace

// Reads and clamps the JSON ahead of time without touching the running processor, so applyUpdate
// has no parsing left to do.
std::unique_ptr<PluginProcessor::PreparedUpdate> AutoGainPlugin::prepareUpdate(const nlohmann::json& params) const {
    return prepareSettings(AutoGainUpdate{GetFloat(params, "vad_probability", -1.0f), configFrom(params)});
}

void AutoGainPlugin::applyUpdate(const PreparedUpdate& update) noexcept {
    const auto& u = preparedSettings<AutoGainUpdate>(update);
    vadProbability_ = u.vadProbability;
    // Rate and channels are the ones from construction, so prepare finds no change in them and the
    // gain carries on from where it was.
    gain_.prepare(sampleRate_, channels_, u.config);
}

void AutoGainPlugin::resetState() noexcept { gain_.reset(); }

std::unique_ptr<PluginProcessor> MakeAutoGainPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<AutoGainPlugin>(params, sampleRate, channels);
}
