#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DspChainHost.h"
#include "AdaptiveResampler.h"
#include "AudioBackend.h"
#include "ring/FrameRing.h"

namespace vesk {

class MicTestTap;

// The engine's real-time audio path. The input procedure converts each captured block to two
// interleaved channels (a one-channel microphone on both), hands it to the microphone-test tap,
// runs the processing chain (once, in mono, for a one-channel microphone) and pushes
// the result into a lock-free ring; the output procedure plays the ring into the output device
// (normally the virtual microphone) through the adaptive resampler, which holds the ring at its
// target (20 ms, more for large blocks and scheduling slack) while the two device clocks drift apart. A watch thread follows the output device's rate.
// Without an output device the engine runs in monitor mode: capture, tap, chain and meters only.
class VeskAudioEngine {
public:
    struct Options {
        // The sample-rate watch runs on its own thread; tests step it by hand instead.
        bool rateWatchThread = true;
    };

    // Devices of the audio server, through the HAL client library.
    explicit VeskAudioEngine(MicTestTap* tap);
    VeskAudioEngine(MicTestTap* tap, AudioBackend& backend, Options options);
    ~VeskAudioEngine();
    VeskAudioEngine(const VeskAudioEngine&) = delete;
    VeskAudioEngine& operator=(const VeskAudioEngine&) = delete;

    // The processing chain run on the input thread; the control handler reconfigures it.
    DspChainHost& chainHost() { return chainHost_; }

    // Chooses the devices, negotiates the rate and starts both procedures; true at once when
    // already running. A failed start may leave the devices, rate, ring and hog mode changed.
    bool start(const std::string& outputUid, const std::string& inputUid);
    // Any time, more than once.
    void stop();

    // Input buffer + output buffer + ring fill + the chain's fixed delay, in milliseconds.
    double processDelayMs() const;

    // The I/O procedures; client data is the engine.
    static OSStatus inputProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                              const AudioTimeStamp* inputTime, AudioBufferList* output,
                              const AudioTimeStamp* outputTime, void* engine);
    static OSStatus outputProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                               const AudioTimeStamp* inputTime, AudioBufferList* output,
                               const AudioTimeStamp* outputTime, void* engine);

    // One input block: convert, tap, peaks, chain, ring. `now` is the device's time stamp of the
    // cycle (may be null). Audio thread.
    void captureStep(const AudioBufferList* input, const AudioTimeStamp* now) noexcept;
    // One output block from the ring. Audio thread.
    void playbackStep(AudioBufferList* output, const AudioTimeStamp* now) noexcept;
    // One round of the sample-rate watch (what its thread does every 100 ms).
    void rateWatchStep();

    // While held, the output carries silence in place of the processed capture. Releasing lets
    // the chain settle on what it was given (kSettleMs of silence more, so that its crossfades and
    // the new stages' start run unheard) and then fades in over kFadeInMs. Any thread; hold before
    // start() to keep the very first block silent.
    static constexpr double kSettleMs = 100.0;
    static constexpr double kFadeInMs = 10.0;
    void holdOutput() { outputHeld_.store(true, std::memory_order_release); }
    void releaseOutput() { outputHeld_.store(false, std::memory_order_release); }
    bool outputHeld() const { return outputHeld_.load(std::memory_order_acquire); }

    // Readings of the main loop; read without a lock, possibly one block stale.
    double sampleRate() const { return m_sampleRate; }
    std::uint32_t channels() const { return channels_; }
    // The distinct signals the capture carries, for the chain: 1 for a one-channel input device,
    // else channels(). Set by start().
    std::uint32_t sourceChannels() const { return sourceChannels_; }
    bool hasOutputDevice() const { return outputDevice_ != 0; }
    std::uint64_t inputCallbacks() const { return inputCallbacks_.load(std::memory_order_relaxed); }
    std::uint64_t outputCallbacks() const { return outputCallbacks_.load(std::memory_order_relaxed); }
    // The largest absolute sample before / after processing since the previous call.
    float takeInputPeak() { return inputPeak_.exchange(0.0f); }
    float takeOutputPeak() { return outputPeak_.exchange(0.0f); }
    double processingTimeUs() const { return processingTimeUs_.load(std::memory_order_relaxed); }
    // Samples in the playback ring; 0 without one.
    std::size_t ringFill() const { return ring_ ? ring_->level() * channels_ : 0; }
    double lastRatio() const { return lastRatio_.load(std::memory_order_relaxed); }

    // Diagnostics of the playback path.
    bool running() const { return running_.load(); }
    bool primed() const { return primed_.load(std::memory_order_relaxed); }
    double outputRate() const { return outputRate_.load(std::memory_order_relaxed); }
    std::uint32_t inputBufferFrames() const { return inputBufferFrames_; }
    std::uint32_t outputBufferFrames() const { return outputBufferFrames_; }
    // Samples the ring had no room for (the output side stalled).
    std::uint64_t droppedSamples() const { return droppedSamples_.load(std::memory_order_relaxed); }
    // Times playback ran dry (a gap of silence, then priming again) since construction.
    std::uint64_t underflows() const { return resampler_.underflows(); }
    // Main thread, once per meter tick: a log line when playback ran dry since the last call.
    void reportUnderflows();
    // Frames of cycles the platform ran while an I/O thread was late, per side.
    std::uint64_t missedInputFrames() const { return missedInputFrames_.load(std::memory_order_relaxed); }
    std::uint64_t missedOutputFrames() const { return missedOutputFrames_.load(std::memory_order_relaxed); }
    const AdaptiveResampler& resampler() const { return resampler_; }

private:
    AudioObjectID chooseInputDevice(const std::string& inputUid);
    AudioObjectID firstRealInputDevice();
    bool isVirtualMic(AudioObjectID device);
    double negotiateRate(AudioObjectID device);
    void destroyProcs();
    // Audio thread: silence while held, then the settling silence and the fade-in.
    void applyOutputHold(float* buffer, std::uint32_t frames) noexcept;
    // The ring fill in frames and what the block phase of the input adds to it.
    struct FillReading {
        double frames = 0.0;
        double offset = 0.0;
    };
    FillReading readFill(const AudioTimeStamp* now) const noexcept;
    void rateWatchLoop();

    DspChainHost chainHost_;  // first member: destroyed last
    MicTestTap* tap_;
    AudioBackend& backend_;
    Options options_;
    std::unique_ptr<FrameRing> ring_;
    AudioObjectID inputDevice_ = 0;
    AudioObjectID outputDevice_ = 0;
    AudioDeviceIOProcID inputProcId_ = nullptr;
    AudioDeviceIOProcID outputProcId_ = nullptr;
    double m_sampleRate = 48000.0;
    double inputRate_ = 48000.0;
    const std::uint32_t channels_ = 2;
    std::uint32_t sourceChannels_ = 2;
    std::uint32_t inputBufferFrames_ = 0;
    std::uint32_t outputBufferFrames_ = 0;
    std::vector<float> captureBuffer_;
    std::vector<float> missedBuffer_;  // silence for missed input cycles, through the chain
    AdaptiveResampler resampler_;
    std::atomic<bool> running_{false};
    std::atomic<bool> outputHeld_{false};
    // Audio thread (input side) only: frames still silent after a release, then of the fade-in.
    std::uint32_t settleLeft_ = 0;
    std::uint32_t fadeDone_ = 0;
    std::uint32_t fadeFrames_ = 0;
    std::atomic<bool> primed_{false};
    std::atomic<std::uint64_t> inputCallbacks_{0};
    std::atomic<std::uint64_t> outputCallbacks_{0};
    std::atomic<float> inputPeak_{0.0f};
    std::atomic<float> outputPeak_{0.0f};
    std::atomic<double> processingTimeUs_{0.0};
    std::atomic<double> lastRatio_{1.0};
    std::atomic<std::uint64_t> droppedSamples_{0};
    std::atomic<double> outputRate_{0.0};
    // When the last input block was delivered (host time) and its size, published with the ring
    // write under a sequence count, so the output side reads the three consistently.
    std::atomic<std::uint64_t> inputSequence_{0};
    std::atomic<std::uint64_t> lastInputHostTime_{0};
    std::atomic<std::uint32_t> lastInputFrames_{0};
    double hostTicksPerSecond_ = 1e9;
    // Device sample time of the previous call on each side (-1: none yet), to see missed cycles.
    double lastInputSampleTime_ = -1.0;
    double lastOutputSampleTime_ = -1.0;
    std::atomic<std::uint64_t> missedInputFrames_{0};
    std::atomic<std::uint64_t> missedOutputFrames_{0};
    double lastWarnedInputRate_ = 0.0;
    std::uint64_t reportedUnderflows_ = 0;
    std::thread rateWatch_;
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    std::atomic<bool> stopRequest_{false};
};

}  // namespace vesk
