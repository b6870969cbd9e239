#include "ExternalDevice.h"

#include <algorithm>
#include <cstring>

namespace vesk::audiohost {

ExternalDevice::ExternalDevice(AudioObjectID id, AudioObjectID streamId, const SimulatedDeviceConfig& config,
                               ExternalInputControl* control)
    : SimulatedDevice(id, streamId, config, nullptr), control_(control) {
    block_.assign(size_t(bufferFrameSize()) * config.channels, 0.0f);
}

void ExternalDevice::reattach(const SimulatedDeviceConfig& config, ExternalInputControl* control) {
    reconfigure(config);
    control_ = control;
    block_.assign(size_t(bufferFrameSize()) * config.channels, 0.0f);
}

OSStatus ExternalDevice::startHardware(UInt64) {
    if (control_ == nullptr) return kAudioHardwareBadDeviceError;
    filled_ = 0;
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

void ExternalDevice::push(const float* interleaved, UInt32 frames, UInt64 hostTime) noexcept {
    const UInt32 ch = config().channels;
    const UInt32 b = bufferFrameSize();
    const Float64 nanosPerFrame = 1e9 / nominalRate();
    UInt32 done = 0;
    while (done < frames) {
        const UInt32 n = std::min(frames - done, b - filled_);
        std::memcpy(block_.data() + size_t(filled_) * ch, interleaved + size_t(done) * ch, size_t(n) * ch * sizeof(float));
        filled_ += n;
        done += n;
        if (filled_ == b) {
            filled_ = 0;
            // Due when its last frame has arrived.
            runPushedCycle(hostTime + UInt64(Float64(done) * nanosPerFrame));
        }
    }
}

void ExternalDevice::cycleInput(const CycleInfo& info, float* input) noexcept {
    std::memcpy(input, block_.data(), size_t(info.frames) * info.inputChannels * sizeof(float));
}

}  // namespace vesk::audiohost
