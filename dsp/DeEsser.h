#pragma once

#include "CrossoverFilter.h"
#include "InterleavedProcessor.h"
#include "PluginProcessor.h"

// Settings of the de-esser, as read from the params (unclamped; prepare sanitises its own copy).
struct DeEsserConfig {
    float thresholdDb = -24.0f;
    int relativeThresholdEnable = 0;
    float relativeThresholdDb = 8.0f;
    float voiceTrackMs = 650.0f;
    float absoluteFloorDb = -60.0f;
    float maxReductionDb = 10.0f;
    float centerHz = 7000.0f;
    float splitHz = 5500.0f;
    float bandwidthQ = 1.8f;
    float ratio = 4.0f;
    float attackMs = 2.0f;
    float releaseMs = 80.0f;
    float mix = 1.0f;
    int linkChannels = 1;
    int enable = 1;
    float voiceMinDb = -62.0f;
};

DeEsserConfig SanitizeDeEsserConfig(const DeEsserConfig& config) noexcept;

// Sibilance reducer: a band-pass detector around the sibilant frequency drives a smoothed cut of
// the band above a Linkwitz-Riley split; the band below passes unchanged. No latency.
class DeEsser final : public InterleavedProcessor {
public:
    struct Metrics {
        float gainReductionDb = 0, detectorDb = 0, slowDb = 0, voiceDb = 0, relativeDb = 0, scoreDb = 0, confidence = 0;
    };

    // Keeps the running state unless this is the first call, the rate moves by more than 0.5 Hz
    // or the channel mode (mono/stereo) changes.
    void prepare(int sampleRate, int channels, const DeEsserConfig& config) noexcept;
    void reset() noexcept;
    void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept override;

    // The cut (dB, 0 or negative) the current detector levels ask for; levels are linear.
    float computeTargetReductionDb(float fast, float slow, float voice) const noexcept;

    const DeEsserConfig& settings() const noexcept { return cfg_; }
    const Metrics& metrics() const noexcept { return metrics_; }
    // Frequency the detector band-pass was designed at (after the rate limits).
    float detectorCenterHz() const noexcept { return detectorHz_; }

private:
    void setupCrossover() noexcept;
    void setupDetectorBand() noexcept;

    struct Channel {
        BiquadState detector;
        LinkwitzRileyCrossover crossover;
    };

    DeEsserConfig cfg_;
    bool enabled_ = true;
    bool prepared_ = false;
    float fs_ = 48000.0f;
    int channelMode_ = 1;

    float thresholdLin_ = 1.0f;
    // Thresholds as linear levels and ratios, for comparisons without logarithms.
    float relativeRatio_ = 1.0f, voiceOffset_ = 1.0f, floorLin_ = 0.0f, voiceMinLin_ = 0.0f;
    float attackCoeff_ = 0.0f, releaseCoeff_ = 0.0f, voiceCoeff_ = 0.0f, mixSmooth_ = 1.0f;
    BiquadCoeffs detectorCoeffs_;
    float detectorHz_ = 0.0f;

    Channel ch_[2];
    float fast_ = 0.0f, slow_ = 0.0f, voice_ = 0.0f, cut_ = 0.0f;
    float wet_ = 1.0f, mix_ = 1.0f;
    Metrics metrics_;
};

// Processor id "de_esser".
class DeEsserPlugin final : public PluginProcessor {
public:
    DeEsserPlugin(const nlohmann::json& params, int sampleRate, int channels);

    static DeEsserConfig configFrom(const nlohmann::json& params);

    void process(float* interleaved, unsigned frames, unsigned channels) noexcept override;
    nlohmann::json metrics() const override;
    std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const override;
    void applyUpdate(const PreparedUpdate& update) noexcept override;
    void resetState() noexcept override;

    const DeEsser& processor() const noexcept { return esser_; }

private:
    int sampleRate_;
    int channels_;
    DeEsser esser_;
};
