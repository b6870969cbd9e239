// Constants and the per-device state of the virtual microphone: one stereo loopback device whose
// output comes back out of its input through a ring of frames indexed by sample time.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <array>
#include <atomic>

namespace vesk::vmic {

inline constexpr AudioObjectID kVirtualMicPlugInObjectID = kAudioObjectPlugInObject;  // 1
inline constexpr AudioObjectID kVirtualMicBoxObjectID = 2;
inline constexpr AudioObjectID kVirtualMicDeviceObjectID = 3;
inline constexpr AudioObjectID kVirtualMicInputStreamObjectID = 4;
inline constexpr AudioObjectID kVirtualMicOutputStreamObjectID = 5;
inline constexpr AudioObjectID kVirtualMicFirstUnusedObjectID = 6;

inline constexpr UInt32 kVirtualMicRingFrames = 65536;
inline constexpr UInt32 kVirtualMicZeroTimeStampPeriod = 16384;
inline constexpr UInt32 kVirtualMicChannels = 2;
inline constexpr UInt32 kVirtualMicDeviceSlots = 8;
inline constexpr Float64 kVirtualMicDefaultRate = 48000.0;

inline constexpr std::array<Float64, 6> kVirtualMicSupportedRates{44100.0, 48000.0, 88200.0,
                                                                  96000.0, 176400.0, 192000.0};

inline bool isSupportedRate(Float64 rate) {
    for (Float64 r : kVirtualMicSupportedRates)
        if (r == rate) return true;
    return false;
}

struct VirtualMicDeviceState {
    // Property calls read the rate and the running count without the state mutex while a
    // configuration change or StartIO/StopIO writes them, hence atomics.
    std::atomic<Float64> sampleRate{0.0};
    Float64 hostTicksPerFrame = 0.0;
    UInt64 anchorHostTime = 0;
    UInt64 zeroTimeStampCount = 0;
    Float64 zeroTimeStampHostOffset = 0.0;
    std::atomic<UInt64> ioRunningCount{0};
    Float32 ring[kVirtualMicRingFrames * kVirtualMicChannels] = {};
};

// The stream format at a rate: 32-bit float, two channels, interleaved.
AudioStreamBasicDescription streamFormat(Float64 sampleRate);

}  // namespace vesk::vmic
