#pragma once

#include "CrossoverFilter.h"
#include "InterleavedProcessor.h"
#include "PluginProcessor.h"

// Settings of the de-popper, as read from the params (unclamped; prepare sanitises its own copy).
struct DePopperConfig {
    float triggerDb = -28.0f;
    int relativeThresholdEnable = 0;
    float relativeThresholdDb = 8.0f;
    float voiceTrackMs = 550.0f;
    float absoluteFloorDb = -60.0f;
    float reductionDb = -14.0f;
    float lowBandMix = 0.85f;
    float lowBandHz = 180.0f;
    float processLowBandHz = 120.0f;
    float transientThresholdDb = 2.0f;
    float attackMs = 1.0f;
    float releaseMs = 120.0f;
    float holdMs = 12.0f;
    int linkChannels = 1;
    int enable = 1;
    float voiceMinDb = -62.0f;
};

// Clamps every field into its working range; flags become 0 or 1.
DePopperConfig SanitizeDePopperConfig(const DePopperConfig& config) noexcept;

// Plosive remover: a fourth-order crossover splits off the low band, which is turned down by a
// held, smoothed cut while a burst of low-frequency energy stands out from the recent low-band
// level and the tracked voice level. No latency.
class DePopper final : public InterleavedProcessor {
public:
    struct Metrics {
        float gainReductionDb = 0, fastDb = 0, slowDb = 0, transientDb = 0, relativeDb = 0, voiceDb = 0;
        float popScoreDb = 0, confidence = 0, riseDb = 0, targetCutDb = 0;
    };

    // Keeps the running state unless this is the first call, the rate moves by more than 0.5 Hz
    // or the channel mode (mono/stereo) changes.
    void prepare(int sampleRate, int channels, const DePopperConfig& config) noexcept;
    void reset() noexcept;
    void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept override;

    // The cut (dB, 0 or negative) the current levels ask for; levels are linear.
    float computeTargetCutDb(float fast, float slow, float voice) const noexcept;

    const DePopperConfig& settings() const noexcept { return cfg_; }
    const Metrics& metrics() const noexcept { return metrics_; }

private:
    void setupLowPass() noexcept;

    struct Channel {
        float detector = 0.0f;  // one-pole low-pass memory of the detector
        LinkwitzRileyCrossover crossover;
    };

    DePopperConfig cfg_;
    bool enabled_ = true;
    bool prepared_ = false;
    float fs_ = 48000.0f;
    float fsVoice_ = 48000.0f;
    int channelMode_ = 1;

    float triggerLin_ = 1.0f;
    // Thresholds as linear levels and ratios, for comparisons without logarithms.
    float transientRatio_ = 1.0f, floorLin_ = 0.0f, voiceMinLin_ = 0.0f;
    float attackCoeff_ = 0.0f, releaseCoeff_ = 0.0f, voiceCoeff_ = 0.0f, mixSmooth_ = 1.0f;
    unsigned holdLength_ = 0;
    float detectorPole_ = 0.0f;

    Channel ch_[2];
    float fast_ = 0.0f, slow_ = 0.0f, prevFast_ = 0.0f, voice_ = 0.0f, cut_ = 0.0f;
    unsigned holdCounter_ = 0;
    float wet_ = 1.0f, lowBandMix_ = 0.0f;
    Metrics metrics_;
};

// Processor id "de_popper".
class DePopperPlugin final : public PluginProcessor {
public:
    DePopperPlugin(const nlohmann::json& params, int sampleRate, int channels);

    // Every key read against its code default, so a key missing from an update returns to it.
    static DePopperConfig configFrom(const nlohmann::json& params);

    void process(float* interleaved, unsigned frames, unsigned channels) noexcept override;
    nlohmann::json metrics() const override;
    std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const override;
    void applyUpdate(const PreparedUpdate& update) noexcept override;
    void resetState() noexcept override;

    const DePopper& processor() const noexcept { return popper_; }

private:
    int sampleRate_;
    int channels_;
    DePopper popper_;
};
