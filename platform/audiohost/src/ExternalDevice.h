// An input device whose clock lives in another sound system of the machine (a PipeWire source).
// Its backend pushes the audio as that system delivers it; every full buffer of B frames runs one
// cycle on the pushing thread, so the other system's clock drives the cycle: cycle j runs when
// (j+1)*B frames have arrived, its input is [jB, (j+1)B). Properties are served as for a
// simulated microphone with a single rate.
#pragma once

#include "SimulatedDevice.h"

namespace vesk::audiohost {

class ExternalDevice final : public SimulatedDevice, public ExternalInput {
public:
    ExternalDevice(AudioObjectID id, AudioObjectID streamId, const SimulatedDeviceConfig& config,
                   ExternalInputControl* control);

    bool isExternal() const override { return true; }

    // Absent and stopped: the device came back, perhaps changed.
    void reattach(const SimulatedDeviceConfig& config, ExternalInputControl* control);
    void detach() { control_ = nullptr; }

    OSStatus startHardware(UInt64 now) override;
    void stopHardware() override;

    void push(const float* interleaved, UInt32 frames, UInt64 hostTime) noexcept override;
    UInt32 pushChannels() const noexcept override { return config().channels; }

protected:
    UInt64 dueHostTime(UInt64) const noexcept override { return ~UInt64(0); }  // pushed, never timed
    void cycleInput(const CycleInfo& info, float* input) noexcept override;

private:
    ExternalInputControl* control_;
    std::vector<float> block_;  // the pushing thread's; sized while stopped
    UInt32 filled_ = 0;
};

}  // namespace vesk::audiohost
