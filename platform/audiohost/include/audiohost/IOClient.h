// What a device's I/O cycle hands its clients: once per cycle, B frames of input and a zeroed output
// buffer to fill. The server wraps each started IOProc of a client process in one of these.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <sys/types.h>

#include <cstdint>

namespace vesk::audiohost {

using IOClientID = uint64_t;

struct CycleInfo {
    UInt64 cycle = 0;            // label; restarts at 0 when the device starts and after a rate change
    UInt64 epoch = 0;            // timeline epoch; bumped by every rate change
    UInt32 frames = 0;           // the device's buffer size B, every cycle
    UInt32 inputChannels = 0;    // 0 when the device has no input
    UInt32 outputChannels = 0;   // 0 when the device has no output
    Float64 sampleRate = 0;      // the device's nominal rate
    Float64 inputSampleTime = 0; // device time of input frame 0: N - B
    Float64 outputSampleTime = 0;// device time at which output frame 0 is played: N
    UInt64 hostTime = 0;         // host time at which the cycle became due (device time N)
};

class IOClient {
public:
    virtual ~IOClient() = default;
    // Runs on the device's cycle thread: no allocation, no blocking, no logging, no exceptions.
    // `input` holds frames x inputChannels interleaved floats (null without input); `output` is zeroed,
    // frames x outputChannels (null without output). Return false when no output was ready for this
    // cycle: it is then counted late and not mixed.
    virtual bool ioCycle(const CycleInfo& cycle, const float* input, float* output) noexcept = 0;
};

// Who is asking: the connection that hog ownership and clients belong to, and its process id.
struct ClientContext {
    UInt64 connection = 0;
    pid_t pid = 0;
};

}  // namespace vesk::audiohost
