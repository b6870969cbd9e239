#pragma once

#include <cstdint>
#include <vector>

#include "InterleavedProcessor.h"
#include "PluginProcessor.h"

struct LimiterConfig {
    int enable = 1;
    float thresholdDb = -3.0f;
    float ceilingDbFs = -1.0f;
    float lookaheadMs = 2.0f;
    float attackMs = 0.5f;
    float releaseMs = 80.0f;
    float kneeDb = 0.0f;
    float makeupDb = 0.0f;
    float outputTrimDb = 0.0f;
    int truePeakEnable = 0;
    int adaptiveRelease = 0;
    float holdMs = 0.0f;
    float maxGainReductionDb = 24.0f;
    int clipGuardEnable = 1;
};

// Clamps every field into its range (the threshold no higher than the ceiling, the attack no
// longer than the look-ahead); flags become 0 or 1.
LimiterConfig ParseLimiterFromJson(const LimiterConfig& config) noexcept;

// Look-ahead peak limiter: the gain follows the sliding maximum of the (optionally inter-sample)
// peaks over the look-ahead window and is applied to the delayed signal. Latency = look-ahead.
class Limiter final : public InterleavedProcessor {
public:
    static constexpr int kMaxChannels = 8;

    // Sizes the delay ring and the peak queue; resets all running state.
    void prepare(int sampleRate, int channels, const LimiterConfig& config);
    // New settings except the look-ahead; the running state carries on, make-up and trim glide.
    void updateTunables(const LimiterConfig& config) noexcept;
    // Empties the delay ring and the peak window in place; the settings stay.
    void reset() noexcept;
    void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept override;

    // The static gain for a window peak (linear).
    float targetGainFor(float peak) const noexcept;

    const LimiterConfig& settings() const noexcept { return cfg_; }
    float lookaheadMs() const noexcept { return cfg_.lookaheadMs; }
    unsigned latencyFrames() const noexcept { return delay_; }
    float gainReductionDb() const noexcept { return gainReductionDb_; }

private:
    void applyTunables(const LimiterConfig& config) noexcept;
    float detect(unsigned channel, float x) noexcept;

    struct PeakEntry {
        float value;
        std::uint64_t index;
    };

    LimiterConfig cfg_;
    float fs_ = 48000.0f;
    int channels_ = 2;

    float thresholdLin_ = 1.0f, ceilingLin_ = 1.0f, makeupTarget_ = 1.0f, trimTarget_ = 1.0f, minGain_ = 0.0f;
    float makeup_ = 1.0f, trim_ = 1.0f, glide_ = 1.0f;
    float attackCoeff_ = 0.0f, releaseCoeff_ = 0.0f, fastReleaseCoeff_ = 0.0f;
    unsigned holdLength_ = 0;

    unsigned delay_ = 0;
    std::vector<float> ring_;  // (delay_ + 1) frames of channels_ samples
    unsigned writePos_ = 0;
    std::vector<PeakEntry> queue_;  // monotonic queue over the window, delay_ + 2 slots
    unsigned qHead_ = 0, qCount_ = 0;
    std::uint64_t sampleIndex_ = 0;

    float gain_ = 1.0f, pre_ = 1.0f;
    unsigned holdCounter_ = 0;
    float history_[kMaxChannels][3] = {};
    float gainReductionDb_ = 0.0f;
};

// Processor id "limiter". A look-ahead change needs a new module: canUpdate refuses it.
class LimiterPlugin final : public PluginProcessor {
public:
    LimiterPlugin(const nlohmann::json& params, int sampleRate, int channels);

    static LimiterConfig configFrom(const nlohmann::json& params);

    void process(float* interleaved, unsigned frames, unsigned channels) noexcept override;
    nlohmann::json metrics() const override;
    std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const override;
    void applyUpdate(const PreparedUpdate& update) noexcept override;
    void resetState() noexcept override;

    const Limiter& processor() const noexcept { return limiter_; }

private:
    Limiter limiter_;
    float lookaheadMs_ = 0.0f;  // fixed at creation
};
