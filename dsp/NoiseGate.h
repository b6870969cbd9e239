#pragma once

#include "InterleavedProcessor.h"
#include "PluginProcessor.h"

// Downward expander with hold and hysteresis. The open threshold is fixed, or follows a noise
// floor estimated from the minima of the recent quarter-seconds of the level. No latency.
// Settings live in the object and are changed through the setters, each of which recomputes the
// coefficients (never on the audio thread).
class NoiseGate final : public InterleavedProcessor {
public:
    enum class State { Open = 0, Holding = 1, Closed = 2 };

    NoiseGate() noexcept;

    void setThresholdDb(float db) noexcept;
    void setRelativeThresholdEnable(bool on) noexcept;
    void setRelativeThresholdDb(float db) noexcept;
    void setAbsoluteFloorDb(float db) noexcept;
    void setNoiseTrackMs(float ms) noexcept;
    void setAttenuationDb(float db) noexcept;
    void setExpansionRatio(float ratio) noexcept;
    void setKneeDb(float db) noexcept;
    void setHysteresisDb(float db) noexcept;
    void setAttackMs(float ms) noexcept;
    void setReleaseMs(float ms) noexcept;
    void setHoldMs(float ms) noexcept;
    void setVadInfluence(float amount) noexcept;
    void setVadProbability(float probability) noexcept;
    void setGainSmoothingMs(float openMs, float closeMs) noexcept;

    // Positive values replace the stored rate and channel count; restarts the noise-floor learning
    // and the gate state (the level envelope and the gain carry on).
    void prepare(int sampleRate, int channels) noexcept;
    void retune(int sampleRate, int channels) noexcept;
    void reset() noexcept;
    void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept override;

    struct Published {
        float envDb = -120.0f, noiseFloorDb = -75.0f, effectiveThresholdDb = -50.0f, gainDb = 0.0f;
        int gateOpen = 1;
    };
    const Published& published() const noexcept { return pub_; }
    State state() const noexcept { return state_; }
    float kneeDb() const noexcept { return kneeDb_; }
    float thresholdDb() const noexcept { return thresholdDb_; }
    unsigned holdFrames() const noexcept { return holdFrames_; }

private:
    void updateCoeffs() noexcept;
    void process(float* interleaved, unsigned frames, unsigned channels) noexcept;
    void clearLearning() noexcept;
    float closedAttenuationDb(float openThresholdDb, float envDb) const noexcept;

    static constexpr int kMinimaSlots = 6;

    int sampleRate_ = 48000;
    int channels_ = 1;

    float thresholdDb_ = -50.0f;
    float relativeThresholdDb_ = 12.0f;
    bool relativeEnable_ = true;
    float absoluteFloorDb_ = -65.0f;
    float noiseTrackMs_ = 1200.0f, noiseFall_ = 0.0f, noiseRise_ = 0.0f, noiseJump_ = 0.0f;
    float attackMs_ = 5.0f, releaseMs_ = 80.0f, attackCoeff_ = 0.0f, releaseCoeff_ = 0.0f;
    float attenuationDb_ = -20.0f;
    float expansionRatio_ = 2.5f, kneeDb_ = 6.0f, hysteresisDb_ = 3.0f;
    float vadInfluence_ = 0.5f, vadProbability_ = -1.0f;
    float holdMs_ = 100.0f;
    unsigned holdFrames_ = 0;
    float gainOpenMs_ = 5.0f, gainCloseMs_ = 50.0f, gainOpenCoeff_ = 0.0f, gainCloseCoeff_ = 0.0f;
    unsigned minimumPeriod_ = 12000;

    float env_ = 0.0f, gain_ = 1.0f, noiseFloorDb_ = -75.0f;
    State state_ = State::Open;
    unsigned holdCounter_ = 0;
    float lastEnvDb_ = -120.0f;
    float currentMin_ = 0.0f;
    unsigned minCounter_ = 0;
    float minima_[kMinimaSlots] = {};
    int minIndex_ = 0, minFill_ = 0;
    Published pub_;
};

// Processor id "noise_gate". Holds the module's enable flag; the gate keeps its own settings.
class NoiseGatePlugin final : public PluginProcessor {
public:
    NoiseGatePlugin(const nlohmann::json& params, int sampleRate, int channels);

    // Every key, read against its code default.
    struct Settings {
        bool enabled = true;
        float thresholdDb, relativeThresholdDb;
        bool relativeThresholdEnable;
        float absoluteFloorDb, noiseTrackMs, attackMs, releaseMs, attenuationDb, holdMs, expansionRatio, kneeDb,
            hysteresisDb;
    };
    static Settings settingsFrom(const nlohmann::json& params);
    // Every key read against its code default and handed to the gate's setter.
    void apply(const nlohmann::json& params);
    void apply(const Settings& settings) noexcept;

    void process(float* interleaved, unsigned frames, unsigned channels) noexcept override;
    nlohmann::json metrics() const override;
    std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const override;
    void applyUpdate(const PreparedUpdate& update) noexcept override;
    void resetState() noexcept override;

    bool enabled() const noexcept { return enabled_; }
    const NoiseGate& processor() const noexcept { return gate_; }

private:
    bool enabled_ = true;
    NoiseGate gate_;
};
