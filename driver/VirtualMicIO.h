// The device clock (zero time stamps) and the loopback I/O on the ring. Callers hold the state mutex
// for startIO, stopIO, getZeroTimeStamp and reconfigure; the I/O operations take no lock.
#pragma once

#include "VirtualMicTypes.h"

namespace vesk::vmic {

// Clears the ring and re-anchors the clock on the first start.
void startIO(VirtualMicDeviceState& d, UInt64 now);
void stopIO(VirtualMicDeviceState& d);

struct ZeroTimeStamp {
    Float64 sampleTime;
    UInt64 hostTime;
    UInt64 seed;
};
// Advances at most one period per call once its host time has been reached.
ZeroTimeStamp getZeroTimeStamp(VirtualMicDeviceState& d, UInt64 now);

// A rate change: new rate, silent ring, clock restarted at sample time 0 anchored at now.
void reconfigure(VirtualMicDeviceState& d, Float64 rate, Float64 hostTicksPerSec, UInt64 now);

// Resets a slot to its state after load: the given rate, everything else and the ring zero.
void resetSlot(VirtualMicDeviceState& d, Float64 rate, Float64 hostTicksPerSec);

bool willDoIOOperation(UInt32 operationID);

// WriteMix copies frames into the ring at the main work time; ReadInput copies them out at the output
// time. Real-time safe: no allocation, no lock, no system call.
void doIOOperation(VirtualMicDeviceState& d, UInt32 operationID, UInt32 frames,
                   const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer);

}  // namespace vesk::vmic
