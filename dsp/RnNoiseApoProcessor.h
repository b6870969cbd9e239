#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DenoiseState;

// A float ring buffer whose storage is allocated once by init(); push and pop are all or nothing.
class Ring {
public:
    // Zero-filled storage of this many samples; false (and unusable) for 0 or a failed allocation.
    bool init(std::size_t capacity);
    void reset() noexcept {
        write_ = read_ = count_ = 0;
    }
    std::size_t size() const noexcept { return count_; }
    std::size_t capacity() const noexcept { return storage_.size(); }
    std::size_t free() const noexcept { return storage_.size() - count_; }
    bool push(const float* samples, std::size_t n) noexcept;
    bool pushZeros(std::size_t n) noexcept;
    bool pop(float* dest, std::size_t n) noexcept;
    bool pop1(float* sample) noexcept;

private:
    std::vector<float> storage_;
    std::size_t write_ = 0;
    std::size_t read_ = 0;
    std::size_t count_ = 0;
};

// The 48 kHz frame adapter: scales blocks of any length to RNNoise's 16-bit range, cuts them into
// 480-sample frames for one RNNoise state per channel (one or two) and hands back as many samples
// as it takes. Its output rings start with a fixed pre-roll, so every call returns processed
// samples without gaps, a fixed kLatencyFrames behind the input.
class RnNoiseApoProcessor {
public:
    static constexpr std::size_t kFrame = 480;
    // RNNoise delays by one frame internally; the adapter discards that first frame and needs one
    // more frame of pre-roll to serve a call that ends just before a frame completes.
    static constexpr std::size_t kLatencyFrames = 2 * kFrame;
    static constexpr std::size_t kRingCapacity = 2880;

    RnNoiseApoProcessor() = default;
    ~RnNoiseApoProcessor();
    RnNoiseApoProcessor(const RnNoiseApoProcessor&) = delete;
    RnNoiseApoProcessor& operator=(const RnNoiseApoProcessor&) = delete;

    // Only 48000 Hz. Channel mode 1 below 2 channels, else 2. Builds the RNNoise states and rings.
    bool Configure(int sampleRate, int channels);
    void Reset() noexcept;
    void SetEnabled(bool enabled) noexcept { enabled_ = enabled; }
    void ReserveTempFrames(std::size_t frames);

    // Audio thread. input and output may be the same buffer. Blocks longer than the reserved
    // scratch pass unchanged; the caller cuts its blocks to fit.
    void ProcessInterleaved(const float* input, float* output, std::size_t frames, unsigned channels) noexcept;

    // Audio thread: drops whatever is in flight and starts the stream again as after Configure
    // (pre-roll in place, next frame's output discarded). The RNNoise states keep what they learned.
    void RestartStream() noexcept;

    bool configured() const noexcept { return configured_; }
    int channelMode() const noexcept { return channelMode_; }
    std::size_t maxFrames() const noexcept { return scratchLeft_.size(); }
    float vadProbability() const noexcept { return vadProbability_; }
    float vadSmooth() const noexcept { return vadSmooth_; }
    // Samples lost to a full input ring or missing from an empty output ring; stays 0 in use.
    std::uint64_t overflows() const noexcept { return overflows_; }
    std::uint64_t underruns() const noexcept { return underruns_; }

private:
    void produceFrames() noexcept;
    void destroyStates() noexcept;

    bool enabled_ = true;
    bool configured_ = false;
    bool primed_ = false;
    int channelMode_ = 1;
    DenoiseState* states_[2] = {nullptr, nullptr};
    Ring inLeft_, inRight_, outLeft_, outRight_;
    std::vector<float> scratchLeft_, scratchRight_;
    float frameIn_[kFrame] = {};
    float frameOut_[kFrame] = {};
    float vadProbability_ = 0.0f;
    float vadSmooth_ = 0.0f;
    std::uint64_t overflows_ = 0;
    std::uint64_t underruns_ = 0;
};
