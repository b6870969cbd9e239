#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "InterleavedProcessor.h"
#include "RnNoiseApoProcessor.h"

struct SRC_STATE_tag;

// Runs the 48 kHz frame adapter at any device rate: converts to 48 kHz with libsamplerate (medium
// sinc, linear as fallback), runs the adapter and converts back. A device-rate output FIFO with a
// fixed pre-roll absorbs the converters' hold-back and the one-frame jitter of non-integer ratios,
// so every call returns exactly as many frames as it takes and the stage has one fixed delay.
// Blocks of any length are cut into chunks that fit the buffers sized at Init.
class RnNoiseSrcBridge final : public InterleavedProcessor {
public:
    // 48 kHz frames per chunk handed to the adapter (four RNNoise frames).
    static constexpr std::size_t kChunk48 = 4 * RnNoiseApoProcessor::kFrame;

    RnNoiseSrcBridge() = default;
    ~RnNoiseSrcBridge() override;
    RnNoiseSrcBridge(const RnNoiseSrcBridge&) = delete;
    RnNoiseSrcBridge& operator=(const RnNoiseSrcBridge&) = delete;

    // Configures the adapter for 48 kHz and this channel mode, sizes every buffer and builds the
    // converters. maxFramesIn is kept for callers that cut their own blocks (0 means 2048).
    bool Init(int sampleRate, int channels, unsigned maxFramesIn, RnNoiseApoProcessor* adapter);
    void Deinit() noexcept;

    // Audio thread: in place. Blocks of another channel count than the created mode, or of more
    // than 2 channels, pass untouched. False only when not initialised or buffer is null.
    bool ProcessInplace(float* buffer, unsigned frames, unsigned channels) noexcept;
    void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept override {
        ProcessInplace(interleaved, frames, channels);
    }

    // Audio thread: the channel-mode stream (channelMode() samples per frame) from input to
    // output, which may be the same buffer. Any length.
    void Process(const float* input, float* output, std::size_t frames) noexcept;

    // Audio thread: drops what is in flight and starts again with the pre-roll in place.
    void RestartStream() noexcept;

    bool initialised() const noexcept { return initialised_; }
    int channelMode() const noexcept { return channelMode_; }
    bool usesLinearConverter() const noexcept { return linear_; }
    // Fixed delay of the stream in device frames (may have a fraction when the adapter's delay
    // is not a whole number of device frames).
    double latencyFrames() const noexcept { return latencyFrames_; }
    // Frames the device-rate FIFO could not serve, or that did not fit a buffer; stays 0 in use.
    std::uint64_t underruns() const noexcept { return underruns_; }
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    bool convert(SRC_STATE_tag* state, double ratio, const float* in, std::size_t inFrames, float* out,
                 std::size_t outCapacityFrames, std::size_t& produced) noexcept;
    void processChunk(const float* input, float* output, std::size_t frames) noexcept;

    RnNoiseApoProcessor* adapter_ = nullptr;
    int sampleRate_ = 0;
    int channelMode_ = 1;
    bool initialised_ = false;
    bool linear_ = false;
    unsigned maxFramesIn_ = 0;
    std::size_t chunkFrames_ = 0;  // device frames per chunk
    std::size_t preroll_ = 0;      // device frames of pre-roll in the output FIFO
    double latencyFrames_ = 0.0;
    SRC_STATE_tag* down_ = nullptr;
    SRC_STATE_tag* up_ = nullptr;
    std::vector<float> in48_;
    std::vector<float> out48_;
    std::vector<float> outDevice_;
    Ring fifo_;
    std::uint64_t underruns_ = 0;
    std::uint64_t dropped_ = 0;
};
