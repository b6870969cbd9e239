#pragma once

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "PluginProcessor.h"
#include "RnNoiseApoProcessor.h"
#include "RnNoiseSrcBridge.h"

// The "rnnoise" module: RNNoise at 48 kHz behind the rate bridge, with the intensity as a dry/wet
// mix that ramps over 10 ms. The stage has one fixed delay, set at creation; the dry signal is
// delayed by the same amount, so any intensity mixes time-aligned signals and changing it never
// shifts the output in time. At intensity 0 RNNoise does not run; when the intensity rises again
// the wet path restarts and the mix waits until its first processed samples arrive.
class RnNoisePlugin final : public PluginProcessor {
public:
    // Frames handled per pass; every buffer is sized for this at creation.
    static constexpr std::size_t kChunkFrames = 1024;

    RnNoisePlugin(const nlohmann::json& params, int sampleRate, int channels);

    void process(float* interleaved, unsigned frames, unsigned channels) noexcept override;
    nlohmann::json metrics() const override;
    std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const override;
    void applyUpdate(const PreparedUpdate& update) noexcept override;
    void resetState() noexcept override;

    // The stage's delay from input to output, in frames of the created rate.
    double latencyFrames() const noexcept;
    double latencyMs() const noexcept;
    float currentMix() const noexcept { return mix_; }
    const RnNoiseSrcBridge& bridge() const noexcept { return bridge_; }
    const RnNoiseApoProcessor& adapter() const noexcept { return adapter_; }

private:
    void processChunk(float* block, std::size_t frames, unsigned channels) noexcept;

    bool enable_;
    int sampleRate_;
    float mix_;
    float targetMix_;
    unsigned rampFramesLeft_ = 0;
    RnNoiseApoProcessor adapter_;
    RnNoiseSrcBridge bridge_;
    // Scratch for one chunk: the channel-mode input of the wet path, its output, the delayed dry.
    std::vector<float> wetIn_;
    std::vector<float> wetOut_;
    std::vector<float> dry_;
    // Delay line for the dry path, two channel slots per frame.
    std::vector<float> dryLine_;
    std::size_t dryDelay_ = 0;
    std::size_t dryPos_ = 0;
    bool wetStale_ = false;          // the wet path has not run since its last samples
    std::size_t warmupFrames_ = 0;   // frames until the restarted wet path delivers processed samples
};
