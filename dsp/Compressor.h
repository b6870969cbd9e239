#pragma once

#include "InterleavedProcessor.h"
#include "PluginProcessor.h"

struct CompressorConfig {
    int enable = 1;
    float thresholdDb = -18.0f;
    float ratio = 3.0f;
    float kneeDb = 6.0f;
    float attackMs = 8.0f;
    float releaseMs = 120.0f;
    float makeupDb = 4.0f;
    float rmsMs = 20.0f;
    float sidechainHpfHz = 90.0f;
    int linkChannels = 1;
};

CompressorConfig ParseCompressorFromJson(const CompressorConfig& config) noexcept;

// Feed-forward RMS compressor with a soft knee, a high-passed detector and smoothed make-up.
// Works on the first two channels of a frame; further channels pass untouched. No latency.
class Compressor final : public InterleavedProcessor {
public:
    void prepare(int sampleRate, int channels, const CompressorConfig& config) noexcept;
    // New settings without touching the running values; the make-up glides to its new target.
    void updateTunables(const CompressorConfig& config) noexcept;
    // Clears the detector, the gain and the high-pass memories; the settings stay.
    void reset() noexcept;
    void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept override;

    // Static curve: gain change (dB, 0 or negative) for a detector level in dB.
    float computeGrDb(float levelDb) const noexcept;

    const CompressorConfig& settings() const noexcept { return cfg_; }
    float gainChangeDb() const noexcept { return gainDb_; }

private:
    void applyTunables(const CompressorConfig& config) noexcept;

    struct Highpass {
        bool active = false;
        float coeff = 0.0f;
        float lowMem = 0.0f;
    };

    CompressorConfig cfg_;
    float fs_ = 48000.0f;
    float rmsCoeff_ = 0.0f, attackCoeff_ = 0.0f, releaseCoeff_ = 0.0f;
    float makeupTarget_ = 1.0f, makeup_ = 1.0f, makeupSmooth_ = 1.0f;
    float meanSquare_ = 0.0f, gainDb_ = 0.0f;
    Highpass hp_[2];
};

// Processor id "compressor". Reports no metrics.
class CompressorPlugin final : public PluginProcessor {
public:
    CompressorPlugin(const nlohmann::json& params, int sampleRate, int channels);

    static CompressorConfig configFrom(const nlohmann::json& params);

    void process(float* interleaved, unsigned frames, unsigned channels) noexcept override;
    nlohmann::json metrics() const override;
    std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const override;
    void applyUpdate(const PreparedUpdate& update) noexcept override;
    void resetState() noexcept override;

    const Compressor& processor() const noexcept { return compressor_; }

private:
    Compressor compressor_;
};
