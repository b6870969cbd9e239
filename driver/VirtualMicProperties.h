// The object tree of the virtual microphone and every property of every object, as plain code over
// one device slot. Status codes are the platform's; nothing here locks or logs.
#pragma once

#include "VirtualMicTypes.h"

namespace vesk::vmic {

// Asks the host for a rate change; called by the setters after validation.
using RateRequest = OSStatus (*)(Float64 rate);

OSStatus getPropertyDataSize(const VirtualMicDeviceState& d, AudioObjectID objectID,
                             const AudioObjectPropertyAddress* address, UInt32* outDataSize);

OSStatus getPropertyData(const VirtualMicDeviceState& d, AudioObjectID objectID,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);

bool isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress& address);

OSStatus setPropertyData(const VirtualMicDeviceState& d, AudioObjectID objectID,
                         const AudioObjectPropertyAddress* address, UInt32 inDataSize, const void* inData,
                         RateRequest requestRate);

// The rate request as the setters run it: unsupported rates are refused, the current rate is a no-op,
// anything else goes to the host.
OSStatus requestSampleRate(const VirtualMicDeviceState& d, Float64 rate, RateRequest toHost);

}  // namespace vesk::vmic
