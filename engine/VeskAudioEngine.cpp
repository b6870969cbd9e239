#include "VeskAudioEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>

#include <mach/mach_time.h>

#include "CaptureConversion.h"
#include "MicTestTap.h"

namespace vesk {

namespace {

constexpr const char* kVirtualMicPrefix = "VeskVirtualMic";
constexpr double kHighestWantedRate = 192000.0;
constexpr int kRateReads = 101;
constexpr std::chrono::milliseconds kRateReadInterval{20};
constexpr std::chrono::milliseconds kRateWatchInterval{100};

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Frames of device time between two calls beyond the block the later call delivers: cycles the
// platform ran without us. 0 on the first call, on a new time line (a rate change starts the
// count again) and without sample times.
std::uint64_t missedFrames(double& last, const AudioTimeStamp* now, std::uint32_t blockFrames) noexcept
{
    if (now == nullptr || (now->mFlags & kAudioTimeStampSampleTimeValid) == 0)
        return 0;
    const double previous = last;
    last = now->mSampleTime;
    if (previous < 0.0)
        return 0;
    const double gap = now->mSampleTime - previous - blockFrames;
    return gap >= 1.0 && gap < 1e9 ? static_cast<std::uint64_t>(gap) : 0;
}

float peakOf(const float* samples, std::size_t count) noexcept
{
    float peak = 0.0f;
    for (std::size_t i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// Raises the stored peak to the candidate; never lowers it (the main loop resets it).
void raisePeak(std::atomic<float>& stored, float candidate) noexcept
{
    float current = stored.load(std::memory_order_relaxed);
    while (candidate > current && !stored.compare_exchange_weak(current, candidate, std::memory_order_relaxed)) {
    }
}

}  // namespace

VeskAudioEngine::VeskAudioEngine(MicTestTap* tap) : VeskAudioEngine(tap, HalAudioBackend(), Options{}) {}

VeskAudioEngine::VeskAudioEngine(MicTestTap* tap, AudioBackend& backend, Options options)
    : tap_(tap), backend_(backend), options_(options)
{
}

VeskAudioEngine::~VeskAudioEngine()
{
    stop();
}

bool VeskAudioEngine::isVirtualMic(AudioObjectID device)
{
    return device != 0 && backend_.deviceUid(device).rfind(kVirtualMicPrefix, 0) == 0;
}

AudioObjectID VeskAudioEngine::firstRealInputDevice()
{
    AudioObjectID first = 0;
    for (const AudioObjectID device : backend_.devices()) {
        if (!backend_.hasInputStreams(device) || isVirtualMic(device))
            continue;
        if (backend_.deviceUid(device) == "BuiltInMicrophoneDevice")
            return device;
        if (first == 0)
            first = device;
    }
    return first;
}

AudioObjectID VeskAudioEngine::chooseInputDevice(const std::string& inputUid)
{
    AudioObjectID device = 0;
    if (!inputUid.empty()) {
        device = backend_.deviceForUid(inputUid);
    } else {
        // The supported microphone first, by name; then the system default; then any real input.
        for (const AudioObjectID candidate : backend_.devices()) {
            if (!backend_.hasInputStreams(candidate) || isVirtualMic(candidate))
                continue;
            const std::string name = lowerAscii(backend_.deviceName(candidate));
            if (name.find("vesk") != std::string::npos || name.find("tarsel k4") != std::string::npos) {
                device = candidate;
                break;
            }
        }
        if (device == 0) {
            device = backend_.defaultInputDevice();
            if (device == 0 || isVirtualMic(device))
                device = firstRealInputDevice();
        }
    }
    if (isVirtualMic(device))
        device = firstRealInputDevice();
    return device;
}

// The largest rate the device offers up to 192 kHz, read back until the device reports it.
double VeskAudioEngine::negotiateRate(AudioObjectID device)
{
    double wanted = 0.0;
    for (const AudioValueRange& range : backend_.availableNominalRates(device))
        if (range.mMaximum <= kHighestWantedRate && range.mMaximum > wanted)
            wanted = range.mMaximum;

    double rate = 0.0;
    if (wanted <= 0.0) {
        rate = backend_.nominalRate(device);
    } else {
        backend_.setNominalRate(device, wanted);
        double last = 0.0;
        bool reached = false;
        for (int i = 0; i < kRateReads && !reached; ++i) {
            const double reading = backend_.nominalRate(device);
            if (reading > 0.0) {
                last = reading;
                reached = std::fabs(reading - wanted) < 1.0;
            }
            if (!reached && i + 1 < kRateReads)
                backend_.pause(kRateReadInterval);
        }
        rate = last > 0.0 ? last : wanted;
        if (std::fabs(rate - wanted) >= 1.0)
            std::printf("[engine] 警告：真麦未切到 %.0f Hz，实际以 %.0f Hz 运行\n", wanted, rate);
    }
    return rate > 0.0 ? rate : 48000.0;
}

bool VeskAudioEngine::start(const std::string& outputUid, const std::string& inputUid)
{
    if (running_.load())
        return true;

    outputDevice_ = outputUid.empty() ? 0 : backend_.deviceForUid(outputUid);
    inputDevice_ = chooseInputDevice(inputUid);
    if (inputDevice_ == 0)
        return false;

    std::printf("[engine] 采集输入设备: '%s'\n", backend_.deviceName(inputDevice_).c_str());
    // A one-channel microphone reaches the chain as one signal: it runs once and is copied to both
    // channels, with the same result as two identical channels.
    sourceChannels_ = backend_.inputChannels(inputDevice_) == 1 ? 1 : channels_;
    if (sourceChannels_ == 1)
        std::printf("[engine] 真麦为单声道：处理链按单声道运行，在混响处（或链尾）复制为双声道\n");
    if (backend_.setHogMode(inputDevice_, backend_.processId()) != kAudioHardwareNoError)
        std::printf("[engine] 注意：真麦独占(hog)失败，其率仍可能被其它 App 改动\n");
    else
        std::printf("[engine] 已独占真麦(hog)，其采样率不会被其它 App 改动\n");

    m_sampleRate = negotiateRate(inputDevice_);
    inputRate_ = m_sampleRate;
    mach_timebase_info_data_t timebase{};
    if (mach_timebase_info(&timebase) == KERN_SUCCESS && timebase.numer != 0)
        hostTicksPerSecond_ = 1e9 * timebase.denom / timebase.numer;

    if (outputDevice_ != 0) {
        backend_.setNominalRate(outputDevice_, m_sampleRate);
        const auto halfSecond = static_cast<std::size_t>(static_cast<std::uint32_t>(m_sampleRate * 0.5));
        ring_ = std::make_unique<FrameRing>(halfSecond, channels_);
        resampler_.reset(m_sampleRate);
        lastInputHostTime_.store(0);
        lastOutputSampleTime_ = -1.0;
    }
    lastInputSampleTime_ = -1.0;
    const auto tenthSecond = static_cast<std::size_t>(static_cast<std::uint32_t>(m_sampleRate * 0.1));
    captureBuffer_.assign(tenthSecond * channels_, 0.0f);
    missedBuffer_.assign(tenthSecond * channels_, 0.0f);

    // Every stage stays out until the control handler configures the chain.
    chainHost_.configure("{}", static_cast<int>(m_sampleRate), static_cast<int>(channels_),
                         static_cast<int>(sourceChannels_));

    if (backend_.createIOProc(inputDevice_, &VeskAudioEngine::inputProc, this, &inputProcId_) !=
        kAudioHardwareNoError) {
        inputProcId_ = nullptr;
        return false;
    }
    if (outputDevice_ != 0 &&
        backend_.createIOProc(outputDevice_, &VeskAudioEngine::outputProc, this, &outputProcId_) !=
            kAudioHardwareNoError) {
        outputProcId_ = nullptr;
        destroyProcs();
        return false;
    }

    inputBufferFrames_ = backend_.bufferFrameSize(inputDevice_);
    outputBufferFrames_ = outputDevice_ != 0 ? backend_.bufferFrameSize(outputDevice_) : 0;
    resampler_.setBlockFrames(inputBufferFrames_, outputBufferFrames_);

    primed_.store(false);
    const bool inputStarted = backend_.startIOProc(inputDevice_, inputProcId_) == kAudioHardwareNoError;
    const bool outputStarted =
        inputStarted && outputDevice_ != 0 && backend_.startIOProc(outputDevice_, outputProcId_) == kAudioHardwareNoError;

    if (inputStarted && outputDevice_ == 0) {
        running_.store(true);
        return true;
    }
    if (inputStarted && outputStarted) {
        const double rate = backend_.nominalRate(outputDevice_);
        outputRate_.store(rate > 0.0 ? rate : m_sampleRate);
        stopRequest_.store(false);
        if (options_.rateWatchThread)
            rateWatch_ = std::thread(&VeskAudioEngine::rateWatchLoop, this);
        running_.store(true);
        return true;
    }

    if (inputStarted)
        backend_.stopIOProc(inputDevice_, inputProcId_);
    destroyProcs();
    return false;
}

void VeskAudioEngine::destroyProcs()
{
    if (inputProcId_ != nullptr) {
        backend_.destroyIOProc(inputDevice_, inputProcId_);
        inputProcId_ = nullptr;
    }
    if (outputProcId_ != nullptr) {
        backend_.destroyIOProc(outputDevice_, outputProcId_);
        outputProcId_ = nullptr;
    }
}

void VeskAudioEngine::stop()
{
    running_.store(false);
    stopRequest_.store(true);
    watchWake_.notify_all();
    if (rateWatch_.joinable())
        rateWatch_.join();
    if (inputProcId_ != nullptr) {
        backend_.stopIOProc(inputDevice_, inputProcId_);
        backend_.destroyIOProc(inputDevice_, inputProcId_);
        inputProcId_ = nullptr;
    }
    if (outputProcId_ != nullptr) {
        backend_.stopIOProc(outputDevice_, outputProcId_);
        backend_.destroyIOProc(outputDevice_, outputProcId_);
        outputProcId_ = nullptr;
    }
    if (inputDevice_ != 0)
        backend_.setHogMode(inputDevice_, -1);
}

double VeskAudioEngine::processDelayMs() const
{
    // The stages' fixed delays (the noise stage's frame adapter, the limiter's look-ahead) are
    // part of the path as much as the buffers are.
    double ms = m_sampleRate > 0.0 ? chainHost_.fixedDelayFrames() * 1000.0 / m_sampleRate : 0.0;
    if (inputRate_ > 0.0 && inputBufferFrames_ != 0)
        ms += inputBufferFrames_ * 1000.0 / inputRate_;
    if (m_sampleRate > 0.0 && outputBufferFrames_ != 0)
        ms += outputBufferFrames_ * 1000.0 / m_sampleRate;
    if (ring_ && m_sampleRate > 0.0)
        ms += static_cast<double>(ring_->level()) / m_sampleRate * 1000.0;
    return ms;
}

OSStatus VeskAudioEngine::inputProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input,
                                    const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* engine)
{
    static_cast<VeskAudioEngine*>(engine)->captureStep(input, now);
    return kAudioHardwareNoError;
}

OSStatus VeskAudioEngine::outputProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*,
                                     const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp*,
                                     void* engine)
{
    static_cast<VeskAudioEngine*>(engine)->playbackStep(output, now);
    return kAudioHardwareNoError;
}

void VeskAudioEngine::applyOutputHold(float* buffer, std::uint32_t frames) noexcept
{
    // Acquire: a configuration published before the release is the one the chain runs from here on.
    if (outputHeld_.load(std::memory_order_acquire)) {
        settleLeft_ = static_cast<std::uint32_t>(m_sampleRate * kSettleMs / 1000.0);
        fadeFrames_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(m_sampleRate * kFadeInMs / 1000.0));
        fadeDone_ = 0;
        std::fill(buffer, buffer + static_cast<std::size_t>(frames) * channels_, 0.0f);
        return;
    }
    if (fadeDone_ >= fadeFrames_)
        return;
    for (std::uint32_t f = 0; f < frames; ++f) {
        float gain = 1.0f;
        if (settleLeft_ > 0) {
            --settleLeft_;
            gain = 0.0f;
        } else if (fadeDone_ < fadeFrames_) {
            gain = static_cast<float>(fadeDone_++) / static_cast<float>(fadeFrames_);
        }
        for (std::uint32_t c = 0; c < channels_; ++c)
            buffer[static_cast<std::size_t>(f) * channels_ + c] *= gain;
    }
}

void VeskAudioEngine::captureStep(const AudioBufferList* input, const AudioTimeStamp* now) noexcept
{
    inputCallbacks_.fetch_add(1, std::memory_order_relaxed);
    if (input == nullptr || input->mNumberBuffers == 0 || captureBuffer_.empty())
        return;

    float* buffer = captureBuffer_.data();
    const auto capacityFrames = static_cast<std::uint32_t>(captureBuffer_.size() / channels_);

    // Cycles the platform ran while this thread was late: their time passes as silence through the
    // tap (a take keeps its time line), through the chain (what its stages hold, such as the noise
    // stage's 20 ms, comes out on time) and into the ring (the delay through it stays as it was).
    std::uint32_t missedThroughChain = 0;
    const AudioBuffer& first = input->mBuffers[0];
    const std::uint32_t blockFrames =
        first.mDataByteSize / 4u / (input->mNumberBuffers == 1 ? std::max<std::uint32_t>(1, first.mNumberChannels) : 1u);
    const std::uint64_t missed = missedFrames(lastInputSampleTime_, now, blockFrames);
    if (missed > 0) {
        missedInputFrames_.fetch_add(missed, std::memory_order_relaxed);
        float* silence = missedBuffer_.data();
        // At most the capture buffer's 100 ms through the chain: longer gaps hold nothing the
        // stages could still play. A take gets up to a second.
        missedThroughChain = static_cast<std::uint32_t>(std::min<std::uint64_t>(missed, capacityFrames));
        std::fill(silence, silence + static_cast<std::size_t>(missedThroughChain) * channels_, 0.0f);
        if (tap_ != nullptr) {
            for (std::uint64_t left = std::min<std::uint64_t>(missed, 10ull * capacityFrames); left > 0;) {
                const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, capacityFrames));
                tap_->onProcessBlock(silence, chunk, channels_);
                left -= chunk;
            }
        }
        chainHost_.process(silence, missedThroughChain, channels_);
    }

    const std::uint32_t frames = ConvertCaptureBlock(input, buffer, capacityFrames);
    const std::size_t samples = static_cast<std::size_t>(frames) * channels_;

    if (tap_ != nullptr)
        tap_->onProcessBlock(buffer, frames, channels_);
    raisePeak(inputPeak_, peakOf(buffer, samples));

    const auto begin = std::chrono::steady_clock::now();
    chainHost_.process(buffer, frames, channels_);
    const double elapsedUs =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
    const double average = processingTimeUs_.load(std::memory_order_relaxed);
    processingTimeUs_.store(average <= 0.0 ? elapsedUs : average + (elapsedUs - average) * 0.1,
                            std::memory_order_relaxed);

    applyOutputHold(buffer, frames);
    if (missed > 0 && outputHeld_.load(std::memory_order_relaxed))
        std::fill(missedBuffer_.data(), missedBuffer_.data() + static_cast<std::size_t>(missedThroughChain) * channels_, 0.0f);
    raisePeak(outputPeak_, peakOf(buffer, samples));

    if (ring_) {
        const std::uint64_t sequence = inputSequence_.load(std::memory_order_relaxed);
        inputSequence_.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        if (missed > 0) {
            if (const std::size_t kept = ring_->write(missedBuffer_.data(), missedThroughChain); kept < missedThroughChain)
                droppedSamples_.fetch_add((missedThroughChain - kept) * channels_, std::memory_order_relaxed);
            static constexpr float kSilence[256] = {};
            const std::size_t silenceFrames = std::size(kSilence) / channels_;
            std::uint64_t rest = std::min<std::uint64_t>(missed - missedThroughChain, ring_->capacity());
            while (rest > 0 && ring_->write(kSilence, std::min<std::uint64_t>(rest, silenceFrames)) > 0)
                rest -= std::min<std::uint64_t>(rest, silenceFrames);
        }
        const std::size_t written = ring_->write(buffer, frames);
        const bool stamped = now != nullptr && (now->mFlags & kAudioTimeStampHostTimeValid) != 0;
        lastInputHostTime_.store(stamped ? now->mHostTime : 0, std::memory_order_relaxed);
        lastInputFrames_.store(frames, std::memory_order_relaxed);
        inputSequence_.store(sequence + 2, std::memory_order_release);
        if (written < frames)
            droppedSamples_.fetch_add((frames - written) * channels_, std::memory_order_relaxed);
    }
}

// The ring fill as the rate law sees it. Input arrives a block at a time, so a fill read at an
// output call swings by a whole input block with the phase between the two devices' cycles; as
// the clocks drift that phase turns, and a controller fed the raw fill chases it (into its limit,
// and the ring runs dry). With time stamps on both sides the fill is taken as if input arrived
// continuously: plus the frames the input device has recorded since its last block (minus those
// it recorded after this output cycle, when this thread runs late), less half a block to keep the
// same mean. Both stamps are the devices' cycle times, so thread wake-up jitter does not enter.
VeskAudioEngine::FillReading VeskAudioEngine::readFill(const AudioTimeStamp* now) const noexcept
{
    const bool stamped = now != nullptr && (now->mFlags & kAudioTimeStampHostTimeValid) != 0;
    for (int attempt = 0; stamped && attempt < 4; ++attempt) {
        const std::uint64_t before = inputSequence_.load(std::memory_order_acquire);
        if (before & 1u)
            continue;
        const std::uint64_t inputTime = lastInputHostTime_.load(std::memory_order_relaxed);
        const double blockFrames = lastInputFrames_.load(std::memory_order_relaxed);
        const double fill = static_cast<double>(ring_->level());
        std::atomic_thread_fence(std::memory_order_acquire);
        if (inputSequence_.load(std::memory_order_relaxed) != before)
            continue;
        if (inputTime == 0 || blockFrames <= 0.0)
            break;
        // Negative when the block was stamped after this output cycle (this thread ran late): the
        // ring already holds frames that, continuously, had not arrived yet.
        const double elapsed = (static_cast<double>(now->mHostTime) - static_cast<double>(inputTime)) /
                               hostTicksPerSecond_ * m_sampleRate;
        const double limit = m_sampleRate * 0.5;
        return {fill, std::clamp(elapsed, -limit, limit) - blockFrames / 2.0};
    }
    return {static_cast<double>(ring_->level()), 0.0};
}

void VeskAudioEngine::playbackStep(AudioBufferList* output, const AudioTimeStamp* now) noexcept
{
    outputCallbacks_.fetch_add(1, std::memory_order_relaxed);
    if (output == nullptr || output->mNumberBuffers == 0)
        return;
    AudioBuffer& buffer = output->mBuffers[0];
    if (buffer.mData == nullptr)
        return;
    float* out = static_cast<float*>(buffer.mData);
    const std::uint32_t samples = buffer.mDataByteSize / 4u;
    if (!ring_) {
        std::fill(out, out + samples, 0.0f);
        return;
    }
    const std::uint32_t outChannels = std::max<std::uint32_t>(1, buffer.mNumberChannels);
    const std::uint32_t frames = samples / outChannels;
    std::fill(out + static_cast<std::size_t>(frames) * outChannels, out + samples, 0.0f);
    const double outRate = outputRate_.load(std::memory_order_relaxed);
    if (const std::uint64_t missed = missedFrames(lastOutputSampleTime_, now, frames); missed > 0) {
        missedOutputFrames_.fetch_add(missed, std::memory_order_relaxed);
        resampler_.skip(*ring_, static_cast<std::uint32_t>(std::min<std::uint64_t>(missed, UINT32_MAX)), m_sampleRate,
                        outRate, primed_);
    }
    FillReading fill = readFill(now);
    if (!primed_.load(std::memory_order_relaxed)) {
        if (!resampler_.prime(*ring_, m_sampleRate, outRate, fill.offset, primed_)) {
            std::fill(out, out + samples, 0.0f);
            return;
        }
        fill = readFill(now);
    }
    resampler_.play(*ring_, out, frames, outChannels, m_sampleRate, outRate, fill.frames + fill.offset, primed_);
    lastRatio_.store(resampler_.lastRatio(), std::memory_order_relaxed);
}

void VeskAudioEngine::reportUnderflows()
{
    const std::uint64_t total = underflows();
    if (total == reportedUnderflows_)
        return;
    std::printf("[engine] 回放欠载 %llu 次（累计 %llu）：虚拟麦克风补了静音，已重新预充\n",
                static_cast<unsigned long long>(total - reportedUnderflows_), static_cast<unsigned long long>(total));
    std::fflush(stdout);
    reportedUnderflows_ = total;
}

void VeskAudioEngine::rateWatchStep()
{
    if (!running_.load() || outputDevice_ == 0)
        return;
    const double current = backend_.nominalRate(outputDevice_);
    if (current <= 0.0)
        return;
    if (std::fabs(current - outputRate_.load()) > 1.0) {
        outputRate_.store(current);
        primed_.store(false);  // the next output call primes again and cuts the backlog
        const int decimation = AdaptiveResampler::decimationFactor(m_sampleRate, current);
        std::printf("[engine] 跟随消费端: 虚拟设备 %.0f Hz → 抽取 ÷%d + 基础重采样比 %.4f\n", current, decimation,
                    m_sampleRate / decimation / current);
        std::fflush(stdout);
    }
    if (inputDevice_ != 0) {
        const double inputNow = backend_.nominalRate(inputDevice_);
        if (inputNow > 0.0 && std::fabs(inputNow - m_sampleRate) > 1.0 &&
            std::fabs(inputNow - lastWarnedInputRate_) > 1.0) {
            lastWarnedInputRate_ = inputNow;
            std::printf(
                "[engine][警告] 真麦率 %.0f Hz ≠ 引擎 m_sampleRate %.0f Hz（hog 可能失效/被改），会致延迟堆积，建议重启引擎重新协商率。\n",
                inputNow, m_sampleRate);
            std::fflush(stdout);
        }
    }
}

void VeskAudioEngine::rateWatchLoop()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(watchMutex_);
            watchWake_.wait_for(lock, kRateWatchInterval, [this] { return stopRequest_.load(); });
        }
        if (stopRequest_.load())
            return;
        rateWatchStep();
    }
}

}  // namespace vesk
