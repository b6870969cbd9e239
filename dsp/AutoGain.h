#pragma once

#include "InterleavedProcessor.h"
#include "PluginProcessor.h"

struct AutoGainConfig {
    float targetVoiceDb = -42.0f;
    float strength = 0.7f;
    float maxGainDb = 12.0f;
    float minGainDb = -12.0f;
    float gainUpMs = 1800.0f;
    float gainDownMs = 250.0f;
    float silenceReturnMs = 3000.0f;
    float holdMs = 300.0f;
    float voiceConfidenceThreshold = 0.55f;
    float noiseGuardDb = -55.0f;
    float maxOutputNoiseDb = -48.0f;
    float peakGuardDb = -3.0f;
    float speechLowHz = 120.0f;
    float speechHighHz = 6000.0f;
    float transientRejectDb = 8.0f;
    float mix = 1.0f;
    int linkChannels = 1;
    float inputNoiseFloorInitialDb = -60.0f;
    float inputConfidenceWeight = 0.5f;
    float inputConfidenceFloorOffsetDb = 4.0f;
    float inputConfidenceRangeDb = 14.0f;
    float candidateMinSpeechConfidence = 0.2f;
    float candidateMinInputConfidence = 0.45f;
    float speechConfidenceLearningThreshold = 0.35f;
    float inputNoiseFloorFallMs = 600.0f;
    float inputNoiseFloorRiseMs = 6000.0f;
    float attackGraceMs = 80.0f;
    float exitConfidenceDrop = 0.2f;
    float inputTransientRejectExtraDb = 4.0f;
    float inputTransientRejectScale = 0.65f;
    int enable = 1;
};

// Clamps every field into its range; flags become 0 or 1.
AutoGainConfig ParseAutoGainFromJson(const AutoGainConfig& config) noexcept;

// Slow speech-level steering. Each block is analysed once: speech/noise confidences decide
// whether the speech level or the noise floors learn, and the gain glides towards the desired
// gain within noise and peak guards. No latency.
class AutoGain final : public InterleavedProcessor {
public:
    struct Published {
        float inputLevelDb = -120.0f, speechLevelDb = -120.0f, noiseFloorDb = -75.0f, inputNoiseFloorDb = -60.0f;
        float speechConfidence = 0, inputConfidence = 0, voiceConfidence = 0;
        float instantDesiredGainDb = 0, desiredGainDb = 0, currentGainDb = 0;
        int peakGuardActive = 0, noiseGuardActive = 0, fastDropActive = 0, frozen = 1;
    };

    AutoGain() noexcept;

    // Keeps the learnt levels unless the rate moves by more than 0.5 Hz or the channel mode changes.
    void prepare(int sampleRate, int channels, const AutoGainConfig& config) noexcept;
    void reset() noexcept;
    // A voice probability from outside (0..1); below 0 means none.
    void setExternalVad(float probability) noexcept;
    void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept override;

    const AutoGainConfig& settings() const noexcept { return cfg_; }
    const Published& published() const noexcept { return pub_; }

private:
    void setupFilters() noexcept;
    float msToBlockCoeff(float ms, unsigned frames) const noexcept;

    AutoGainConfig cfg_;
    bool prepared_ = false;
    float fs_ = 48000.0f;
    int channelMode_ = 1;

    float lowPole_ = 0.0f, highPole_ = 0.0f, mixSmooth_ = 0.0f;
    unsigned holdLength_ = 0, graceLength_ = 0;

    float lowMem_[2] = {}, bandMem_[2] = {};
    float speechFloorDb_ = -75.0f, inputFloorDb_ = -60.0f, speechDb_ = -60.0f, gainDb_ = 0.0f;
    unsigned holdCounter_ = 0, graceCounter_ = 0;
    bool speechActive_ = false;
    float externalVad_ = -1.0f;
    float mix_ = 1.0f;
    Published pub_;
};

// Processor id "auto_gain". Also reads "vad_probability" and hands it to the gain every block.
class AutoGainPlugin final : public PluginProcessor {
public:
    AutoGainPlugin(const nlohmann::json& params, int sampleRate, int channels);

    static AutoGainConfig configFrom(const nlohmann::json& params);

    void process(float* interleaved, unsigned frames, unsigned channels) noexcept override;
    nlohmann::json metrics() const override;
    std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const override;
    void applyUpdate(const PreparedUpdate& update) noexcept override;
    void resetState() noexcept override;

    const AutoGain& processor() const noexcept { return gain_; }

private:
    int sampleRate_;
    int channels_;
    float vadProbability_ = -1.0f;
    AutoGain gain_;
};
