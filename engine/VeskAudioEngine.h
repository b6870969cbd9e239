#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "DspChainHost.h"

namespace vesk {

class MicTestTap;

// The engine's real-time audio path: capture from the physical microphone, the processing chain,
// playback into the output device. Capture is not available yet on this platform, so start()
// reports failure and the engine runs its control plane without audio; the readings below then
// stay at their initial values.
class VeskAudioEngine {
public:
    explicit VeskAudioEngine(MicTestTap* tap);
    ~VeskAudioEngine();
    VeskAudioEngine(const VeskAudioEngine&) = delete;
    VeskAudioEngine& operator=(const VeskAudioEngine&) = delete;

    // The processing chain run on the input thread; the control handler reconfigures it.
    DspChainHost& chainHost() { return chainHost_; }

    bool start(const std::string& outputUid, const std::string& inputUid);
    void stop();

    double processDelayMs() const;

    // Readings of the main loop; read without a lock, possibly one block stale.
    double sampleRate() const { return m_sampleRate; }
    std::uint32_t channels() const { return channels_; }
    bool hasOutputDevice() const { return outputDevice_ != 0; }
    std::uint64_t inputCallbacks() const { return inputCallbacks_.load(std::memory_order_relaxed); }
    std::uint64_t outputCallbacks() const { return outputCallbacks_.load(std::memory_order_relaxed); }
    // The largest absolute sample before / after processing since the previous call.
    float takeInputPeak() { return inputPeak_.exchange(0.0f); }
    float takeOutputPeak() { return outputPeak_.exchange(0.0f); }
    double processingTimeUs() const { return processingTimeUs_; }
    std::size_t ringFill() const { return 0; }
    double lastRatio() const { return lastRatio_; }

private:
    DspChainHost chainHost_;  // first member: destroyed last
    MicTestTap* tap_;
    std::uint32_t outputDevice_ = 0;
    double m_sampleRate = 48000.0;
    std::uint32_t channels_ = 2;
    std::atomic<std::uint64_t> inputCallbacks_{0};
    std::atomic<std::uint64_t> outputCallbacks_{0};
    std::atomic<float> inputPeak_{0.0f};
    std::atomic<float> outputPeak_{0.0f};
    double processingTimeUs_ = 0.0;
    double lastRatio_ = 1.0;
    std::atomic<bool> running_{false};
};

}  // namespace vesk
