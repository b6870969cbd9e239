#include "RnNoisePlugin.h"

#include <algorithm>
#include <cmath>

#include "DspParams.h"

namespace {

float intensityFrom(const nlohmann::json& params) { return std::clamp(GetFloat(params, "intensity", 1.0f), 0.0f, 1.0f); }

}  // namespace

RnNoisePlugin::RnNoisePlugin(const nlohmann::json& params, int sampleRate, int channels)
    : enable_(GetBoolInt(params, "enable", 1) != 0),
      sampleRate_(std::max(sampleRate, 1)),
      mix_(intensityFrom(params)),
      targetMix_(mix_) {
    // A bridge that cannot start leaves the stage passing audio through untouched.
    bridge_.Init(sampleRate, channels, kChunkFrames, &adapter_);
    wetIn_.assign(kChunkFrames * 2, 0.0f);
    wetOut_.assign(kChunkFrames * 2, 0.0f);
    dry_.assign(kChunkFrames * 2, 0.0f);
    dryDelay_ = bridge_.initialised() ? static_cast<std::size_t>(std::lround(bridge_.latencyFrames())) : 0;
    dryLine_.assign(std::max<std::size_t>(dryDelay_, 1) * 2, 0.0f);
    wetStale_ = mix_ <= 0.0f;
}

double RnNoisePlugin::latencyFrames() const noexcept { return bridge_.initialised() ? bridge_.latencyFrames() : 0.0; }

double RnNoisePlugin::latencyMs() const noexcept { return latencyFrames() * 1000.0 / sampleRate_; }

void RnNoisePlugin::process(float* interleaved, unsigned frames, unsigned channels) noexcept {
    if (!enable_ || interleaved == nullptr || frames == 0 || channels == 0) return;
    // Wider blocks and a bridge that failed to start pass untouched.
    if (channels > 2 || !bridge_.initialised()) return;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min<std::size_t>(kChunkFrames, frames - done);
        processChunk(interleaved + done * channels, n, channels);
        done += n;
    }
}

void RnNoisePlugin::processChunk(float* block, std::size_t frames, unsigned channels) noexcept {
    // The dry path runs always, so its delay stays equal to the wet path's.
    if (dryDelay_ == 0) {
        for (std::size_t i = 0; i < frames; ++i) {
            for (unsigned c = 0; c < channels; ++c) dry_[i * 2 + c] = block[i * channels + c];
        }
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            float* slot = dryLine_.data() + dryPos_ * 2;
            for (unsigned c = 0; c < channels; ++c) {
                dry_[i * 2 + c] = slot[c];
                slot[c] = block[i * channels + c];
            }
            if (++dryPos_ == dryDelay_) dryPos_ = 0;
        }
    }

    if (mix_ <= 0.0f && targetMix_ <= 0.0f) {
        // Intensity 0: RNNoise does not run; the output is the delayed dry signal.
        for (std::size_t i = 0; i < frames; ++i) {
            for (unsigned c = 0; c < channels; ++c) block[i * channels + c] = dry_[i * 2 + c];
        }
        wetStale_ = true;
        return;
    }
    if (wetStale_) {
        bridge_.RestartStream();
        warmupFrames_ = dryDelay_;
        wetStale_ = false;
    }

    const unsigned mode = static_cast<unsigned>(bridge_.channelMode());
    for (std::size_t i = 0; i < frames; ++i) {
        const float* in = block + i * channels;
        float* w = wetIn_.data() + i * mode;
        w[0] = in[0];
        if (mode == 2) w[1] = channels >= 2 ? in[1] : in[0];
    }
    bridge_.Process(wetIn_.data(), wetOut_.data(), frames);

    for (std::size_t i = 0; i < frames; ++i) {
        if (warmupFrames_ > 0) {
            --warmupFrames_;  // the mix holds until the restarted wet path delivers
        } else if (rampFramesLeft_ > 0) {
            mix_ += (targetMix_ - mix_) / static_cast<float>(rampFramesLeft_);
            --rampFramesLeft_;
        } else {
            mix_ = targetMix_;
        }
        float* out = block + i * channels;
        const float* dry = dry_.data() + i * 2;
        const float* wet = wetOut_.data() + i * mode;
        for (unsigned c = 0; c < channels; ++c) {
            if (c >= mode) {
                out[c] = dry[c];  // a second channel on a mono stage stays dry, delayed alike
            } else if (mix_ >= 1.0f) {
                out[c] = wet[c];
            } else {
                out[c] = dry[c] + (wet[c] - dry[c]) * mix_;
            }
        }
    }
}

nlohmann::json RnNoisePlugin::metrics() const {
    return {{"enabled", enable_ ? 1 : 0},
            {"mix", static_cast<double>(mix_)},
            {"vad_probability", static_cast<double>(adapter_.vadProbability())},
            {"vad_smooth", static_cast<double>(adapter_.vadSmooth())},
            {"latency_ms", latencyMs()}};
}

namespace {
struct RnNoiseSettings {
    bool enable;
    float intensity;
};
}  // namespace

std::unique_ptr<PluginProcessor::PreparedUpdate> RnNoisePlugin::prepareUpdate(const nlohmann::json& params) const {
    return prepareSettings(RnNoiseSettings{GetBoolInt(params, "enable", 1) != 0, intensityFrom(params)});
}

void RnNoisePlugin::applyUpdate(const PreparedUpdate& update) noexcept {
    const auto& s = preparedSettings<RnNoiseSettings>(update);
    if (s.enable && !enable_) {
        // Whatever the paths held when the stage was switched off is stale: start clean.
        std::fill(dryLine_.begin(), dryLine_.end(), 0.0f);
        wetStale_ = true;
    }
    enable_ = s.enable;
    targetMix_ = s.intensity;
    rampFramesLeft_ = static_cast<unsigned>(std::max(1, sampleRate_ / 100));
}

// The wet path restarts (its rings and rate converters emptied) and the dry line is cleared. The
// network's learnt state cannot be rebuilt without memory, and the stage's input is always finite.
void RnNoisePlugin::resetState() noexcept {
    std::fill(dryLine_.begin(), dryLine_.end(), 0.0f);
    wetStale_ = true;
    mix_ = targetMix_;
    rampFramesLeft_ = 0;
}

std::unique_ptr<PluginProcessor> MakeRnNoisePlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<RnNoisePlugin>(params, sampleRate, channels);
}
