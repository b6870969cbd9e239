// An input device whose clock lives in another sound system of the machine (a PipeWire source).
// Its backend pushes the audio as that system delivers it, a quantum at a time, into a ring; the
// device's own cycle thread runs one cycle per B frames at the device's pace: a cycle runs once its
// frames have arrived and at least a period after the one before. So a quantum of many buffers
// reaches the clients one buffer per period instead of in a burst they would have to skip through,
// and the other system's clock still drives the cycles (they never run ahead of its frames).
// Cycle j's input is [jB, (j+1)B). Properties are served as for a simulated microphone with a
// single rate.
#pragma once

#include "SimulatedDevice.h"
#include "ring/FrameRing.h"

namespace vesk::audiohost {

class ExternalDevice final : public SimulatedDevice, public ExternalInput {
public:
    ExternalDevice(AudioObjectID id, AudioObjectID streamId, const SimulatedDeviceConfig& config,
                   ExternalInputControl* control);

    bool isExternal() const override { return true; }

    // Absent and stopped: the device came back, perhaps changed.
    void reattach(const SimulatedDeviceConfig& config, ExternalInputControl* control);
    void detach() { control_ = nullptr; }
    // Parked and stopped: the other system's rate changed; a new time line begins.
    void changeRate(Float64 rate);

    OSStatus startHardware(UInt64 now) override;
    void stopHardware() override;

    UInt32 push(const float* interleaved, UInt32 frames, UInt64 hostTime) noexcept override;
    UInt32 pushChannels() const noexcept override { return config().channels; }
    UInt64 droppedFrames() const noexcept override { return dropped_.load(std::memory_order_relaxed); }

protected:
    void refreshTimeline(UInt64 now) noexcept override { now_ = now; }
    UInt64 dueHostTime(UInt64 cycle) const noexcept override;
    void cycleInput(const CycleInfo& info, float* input) noexcept override;

private:
    void sizeRing();

    ExternalInputControl* control_;
    // The pusher writes, the cycle thread reads; sized and emptied while stopped.
    FrameRing ring_;
    std::atomic<UInt32> lastPush_{0};
    std::atomic<UInt64> dropped_{0};
    // Cycle thread.
    UInt64 now_ = 0;
    UInt64 lastRun_ = 0;
    bool ranBefore_ = false;
};

}  // namespace vesk::audiohost
