// A simulated hardware device: a microphone fed by a signal source, or a null output sink that only
// counts. Its clock runs at the nominal rate off by the configured drift; a rate change takes effect
// after the configured lag.
#pragma once

#include <memory>
#include <optional>

#include "HostDevice.h"
#include "PropertyValue.h"
#include "SignalSource.h"

namespace vesk::audiohost {

class SimulatedDevice : public HostDevice {
public:
    enum class Part { Device, InputStream, OutputStream };

    SimulatedDevice(AudioObjectID id, AudioObjectID streamId, const SimulatedDeviceConfig& config,
                    std::unique_ptr<SignalSource> source);

    const SimulatedDeviceConfig& config() const { return config_; }
    AudioObjectID streamId() const { return streamId_; }
    bool isMicrophone() const { return config_.kind == SimulatedDeviceConfig::Kind::Microphone; }

    bool isSimulated() const override { return true; }
    UInt32 inputChannels() const override { return isMicrophone() ? config_.channels : 0; }
    UInt32 outputChannels() const override { return isMicrophone() ? 0 : config_.channels; }
    Float64 nominalRate() const override { return rate_.load(std::memory_order_relaxed); }

    // The value of a property of the device or its stream; none for a selector it does not have.
    std::optional<PropertyValue> property(Part part, const AudioObjectPropertyAddress& address) const;
    bool supportsRate(Float64 rate) const;

    // A rate set: takes effect at `due`. Replaces an earlier request still waiting.
    void requestRate(Float64 rate, UInt64 due) { pending_ = PendingRate{rate, due}; }
    std::optional<UInt64> pendingRateDue() const { return pending_ ? std::optional(pending_->due) : std::nullopt; }
    bool hasPendingRate() const { return pending_.has_value(); }
    // Parked: applies a waiting rate change due by `now`; true when the rate changed.
    bool applyPendingRate(UInt64 now);

    OSStatus startHardware(UInt64 now) override;
    void stopHardware() override;

    SinkCounters sinkCounters() const;

protected:
    // Stopped and absent: takes a new description (an external device that came back changed).
    void reconfigure(const SimulatedDeviceConfig& config);

    UInt64 dueHostTime(UInt64 cycle) const noexcept override;
    void cycleInput(const CycleInfo& info, float* input) noexcept override;
    void cycleOutput(const CycleInfo& info, const float* mix) noexcept override;

private:
    struct PendingRate {
        Float64 rate;
        UInt64 due;
    };
    void restartTimeline(UInt64 now);

    SimulatedDeviceConfig config_;
    AudioObjectID streamId_;
    std::unique_ptr<SignalSource> source_;
    std::atomic<Float64> rate_;
    std::optional<PendingRate> pending_;
    UInt64 anchor_ = 0;
    Float64 nanosPerFrame_ = 0.0;
    std::atomic<UInt64> sinkFrames_{0}, sinkNonSilent_{0};
    std::atomic<float> sinkPeak_{0.0f};
};

}  // namespace vesk::audiohost
