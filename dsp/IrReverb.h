#pragma once

#include <vector>

#include "InterleavedProcessor.h"
#include "PluginProcessor.h"

struct IrReverbConfig {
    float mix = 0.14f;
    float tailMs = 80.0f;
    float preDelayMs = 8.0f;
    float decay = 0.38f;
    float damping = 0.5f;
    float density = 40.0f;
    float width = 0.58f;
    float lowCutHz = 160.0f;
    float highCutHz = 7600.0f;
    float outputTrimDb = -1.5f;
    int enable = 1;
};

IrReverbConfig ParseIrReverbFromJson(const IrReverbConfig& config) noexcept;

// Algorithmic room: pre-delay, two allpass diffusers, an eight-line feedback delay network with
// Hadamard mixing, per-line damping and two slowly modulated lines, band-limited stereo taps with
// a soft clipper. The wet signal is added to the untouched dry signal. No latency.
class IrReverb final : public InterleavedProcessor {
public:
    static constexpr int kLines = 8;

    // Sizes and zeroes every buffer for the rate; the delay lengths depend only on the rate.
    void prepare(int sampleRate, int channels, const IrReverbConfig& config);
    // New settings with every delay memory kept; false before prepare.
    bool updateTunables(const IrReverbConfig& config) noexcept;
    bool prepared() const noexcept { return !preDelay_.empty(); }
    // Empties every memory in place (the tail is dropped); the settings stay.
    void clearState() noexcept;
    void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept override;

    const IrReverbConfig& settings() const noexcept { return cfg_; }
    float wetPeakDb() const noexcept { return wetPeakDb_; }
    // Reverberation time the feedback gains are designed for, in ms.
    float t60Ms() const noexcept { return t60Ms_; }
    unsigned preDelaySamples() const noexcept { return preDelaySamples_; }
    size_t preDelayLength() const noexcept { return preDelay_.size(); }
    float highCutHz() const noexcept { return cfg_.highCutHz; }

private:
    void applyTunables(const IrReverbConfig& config) noexcept;
    // Zeroes every delay, diffuser, damping and tone memory in place.
    void clearNetwork() noexcept;

    struct Allpass {
        std::vector<float> buf;
        unsigned index = 0;
    };
    struct Line {
        std::vector<float> buf;
        unsigned write = 0;
        unsigned delay = 0;
        float feedback = 0.0f;
        float damp = 0.0f;
    };

    IrReverbConfig cfg_;
    float fs_ = 48000.0f;
    int channels_ = 2;
    float mix_ = 0.0f, trim_ = 1.0f, trimTarget_ = 1.0f, glide_ = 1.0f;

    std::vector<float> preDelay_;
    unsigned preWrite_ = 0, preDelaySamples_ = 0;
    Allpass diffusers_[2];
    float diffusion_ = 0.5f;
    Line lines_[kLines];
    float modDepth_ = 0.0f, phase1_ = 0.0f, phase2_ = 0.0f, phaseStep1_ = 0.0f, phaseStep2_ = 0.0f;
    float dampCoeff_ = 0.0f, lowCutCoeff_ = 0.0f, highCutCoeff_ = 0.0f;
    float lowCutMem_[2] = {}, highCutMem_[2] = {};
    float t60Ms_ = 0.0f;
    float wetPeakDb_ = -120.0f;
    bool networkStale_ = false;  // frozen at mix 0: what the network holds is old audio
};

// Processor ids "ir_reverb" and "reverb_enhancer".
class IrReverbPlugin final : public PluginProcessor {
public:
    IrReverbPlugin(const nlohmann::json& params, int sampleRate, int channels);

    static IrReverbConfig configFrom(const nlohmann::json& params);

    void process(float* interleaved, unsigned frames, unsigned channels) noexcept override;
    nlohmann::json metrics() const override;
    std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const override;
    void applyUpdate(const PreparedUpdate& update) noexcept override;
    void resetState() noexcept override;

    const IrReverb& processor() const noexcept { return reverb_; }

private:
    IrReverb reverb_;
    bool prepared_ = false;  // fixed at creation
};
