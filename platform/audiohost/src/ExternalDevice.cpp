#include "ExternalDevice.h"

#include <algorithm>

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
    ring_.reset(kRingFrames, config().channels);
}

OSStatus ExternalDevice::startHardware(UInt64) {
    if (control_ == nullptr) return kAudioHardwareBadDeviceError;
    sizeRing();  // keeps its storage: same size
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
    // Before the frames: the ring's publication carries it, so a cycle thread that sees the
    // frames sees the size of the push that brought them.
    lastPush_.store(frames, std::memory_order_relaxed);
    // A ring this full means the cycle thread has not run for a good part of a second: what does
    // not fit is lost here, and counted.
    const UInt32 kept = UInt32(ring_.write(interleaved, frames));
    if (kept < frames) dropped_.fetch_add(frames - kept, std::memory_order_relaxed);
    return kept;
}

UInt64 ExternalDevice::dueHostTime(UInt64 cycle) const noexcept {
    constexpr UInt64 kNotYet = ~UInt64(0);
    // Only the next cycle has a time: a cycle thread that woke late runs one cycle and then keeps
    // the pace, so clients never see two cycles at once.
    if (cycle != nextCycle_) return kNotYet;
    const UInt64 b = bufferFrameSize();
    const UInt64 level = ring_.level();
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
    // A cycle runs only once its frames are in the ring (dueHostTime).
    ring_.read(input, info.frames);
    lastRun_ = std::max(info.hostTime, now_);
    ranBefore_ = true;
}

}  // namespace vesk::audiohost
