#include "ExternalDevice.h"

#include <algorithm>
#include <cstring>

namespace vesk::audiohost {

ExternalDevice::ExternalDevice(AudioObjectID id, AudioObjectID streamId, const SimulatedDeviceConfig& config,
                               ExternalInputControl* control)
    : SimulatedDevice(id, streamId, config, nullptr), control_(control) {
    sizeRing();
}

void ExternalDevice::reattach(const SimulatedDeviceConfig& config, ExternalInputControl* control) {
    reconfigure(config);
    control_ = control;
    sizeRing();
}

void ExternalDevice::changeRate(Float64 rate) {
    SimulatedDeviceConfig c = config();
    c.nominalSampleRate = rate;
    c.sampleRateRanges = {{rate, rate}};
    reconfigure(c);
    bumpEpoch();
}

void ExternalDevice::sizeRing() {
    ring_.assign(size_t(kRingFrames) * config().channels, 0.0f);
    mask_ = kRingFrames - 1;
    written_.store(0);
    read_.store(0);
}

OSStatus ExternalDevice::startHardware(UInt64) {
    if (control_ == nullptr) return kAudioHardwareBadDeviceError;
    written_.store(0);
    read_.store(0);
    lastPush_.store(0);
    ranBefore_ = false;
    resetCycles(true);
    if (!control_->startCapture()) {
        cycling_ = false;
        return kAudioHardwareUnspecifiedError;
    }
    return kAudioHardwareNoError;
}

void ExternalDevice::stopHardware() {
    cycling_ = false;
    if (control_ != nullptr) control_->stopCapture();
}

UInt32 ExternalDevice::push(const float* interleaved, UInt32 frames, UInt64) noexcept {
    const UInt32 ch = config().channels;
    const UInt64 w = written_.load(std::memory_order_relaxed);
    const UInt64 space = kRingFrames - (w - read_.load(std::memory_order_acquire));
    // A ring this full means the cycle thread has not run for a good part of a second: what does
    // not fit is lost here, and counted.
    const UInt32 kept = UInt32(std::min<UInt64>(frames, space));
    for (UInt32 i = 0; i < kept; ++i)
        std::memcpy(&ring_[((w + i) & mask_) * ch], interleaved + size_t(i) * ch, ch * sizeof(float));
    if (kept < frames) dropped_.fetch_add(frames - kept, std::memory_order_relaxed);
    lastPush_.store(frames, std::memory_order_relaxed);
    written_.store(w + kept, std::memory_order_release);
    return kept;
}

UInt64 ExternalDevice::dueHostTime(UInt64 cycle) const noexcept {
    constexpr UInt64 kNotYet = ~UInt64(0);
    // Only the next cycle has a time: a cycle thread that woke late runs one cycle and then keeps
    // the pace, so clients never see two cycles at once.
    if (cycle != nextCycle_) return kNotYet;
    const UInt64 b = bufferFrameSize();
    const UInt64 level = written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    if (level < b) return kNotYet;  // the next push wakes the thread
    if (!ranBefore_) return now_;
    // More in the ring than the last quantum explains: the cycles fell behind (a late thread, or
    // the other clock runs faster than ours); a shorter period catches up without a burst. With
    // only this cycle's frames there, it runs as soon as they are (small quanta: as they arrive).
    const UInt64 lastPush = lastPush_.load(std::memory_order_relaxed);
    const bool behind = level >= lastPush + b;
    const Float64 period = Float64(b) * 1e9 / nominalRate() * (behind ? 0.75 : 1.0);
    // Quanta smaller than the buffer: the cycle is due as its last frames arrive, as the graph
    // delivers them; only what came in larger pieces is spread out.
    if (level < 2 * b && lastPush < b) return now_;
    return lastRun_ + UInt64(period);
}

void ExternalDevice::cycleInput(const CycleInfo& info, float* input) noexcept {
    const UInt32 ch = info.inputChannels;
    const UInt64 r = read_.load(std::memory_order_relaxed);
    for (UInt32 i = 0; i < info.frames; ++i)
        std::memcpy(input + size_t(i) * ch, &ring_[((r + i) & mask_) * ch], ch * sizeof(float));
    read_.store(r + info.frames, std::memory_order_release);
    lastRun_ = std::max(info.hostTime, now_);
    ranBefore_ = true;
}

}  // namespace vesk::audiohost
