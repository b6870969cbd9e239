// A device published by a driver plug-in. Its cycles follow the driver's clock: cycle j runs when the
// device time reaches (j+1)*B; ReadInput takes [N-B, N) and WriteMix puts the mix at [N, N+B).
#pragma once

#include "DriverPlugIn.h"
#include "HostDevice.h"

namespace vesk::audiohost {

class DriverDevice final : public HostDevice {
public:
    DriverDevice(AudioObjectID id, std::string uid, UInt32 bufferFrames, DriverPlugIn& plugIn,
                 AudioObjectID driverDevice);

    DriverPlugIn& plugIn() const { return plugIn_; }
    AudioObjectID driverDevice() const { return driverDevice_; }

    bool isSimulated() const override { return false; }
    UInt32 inputChannels() const override { return inputChannels_; }
    UInt32 outputChannels() const override { return outputChannels_; }
    Float64 nominalRate() const override { return rate_.load(std::memory_order_relaxed); }

    // Reads the rate and the stream layout from the driver (property thread, parked or stopped).
    void refreshLayout();

    OSStatus startHardware(UInt64 now) override;
    void stopHardware() override;
    // Parked: lets the driver carry out a change it asked for, then restarts the cycle labels.
    OSStatus performConfigurationChange(UInt64 action, void* info);

protected:
    void refreshTimeline(UInt64 now) noexcept override;
    UInt64 dueHostTime(UInt64 cycle) const noexcept override;
    void cycleInput(const CycleInfo& info, float* input) noexcept override;
    void cycleOutput(const CycleInfo& info, const float* mix) noexcept override;

private:
    void fillCycleInfo(const CycleInfo& info);

    DriverPlugIn& plugIn_;
    AudioObjectID driverDevice_;
    AudioObjectID inputStream_ = 0, outputStream_ = 0;
    UInt32 inputChannels_ = 0, outputChannels_ = 0;
    bool readsInput_ = false, writesMix_ = false;
    std::atomic<Float64> rate_{0.0};
    Float64 ticksPerFrame_ = 0.0;
    Float64 zeroSampleTime_ = 0.0;
    UInt64 zeroHostTime_ = 0;
    AudioServerPlugInIOCycleInfo ioInfo_{};
};

}  // namespace vesk::audiohost
