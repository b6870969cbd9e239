/*
 * Passes audio from a writer to readers through one ring buffer and keeps the clock that the host
 * follows. Sample times are reduced to ring positions, so sound written at a position is read back
 * from it until it is overwritten or cleared. The first start, a rate change and a slot reset all
 * empty the ring and restart the clock together. Nothing here takes a lock, so callers must
 * serialise the clock and run-count functions.
 */
#include "VirtualMicIO.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vesk::vmic {

namespace {

// Masking replaces a modulo only while the ring length is a power of two. With 8 frames the mask
// is 7, and time -1 lands on position 7.
constexpr UInt64 kRingMask = kVirtualMicRingFrames - 1;
constexpr size_t kFrameBytes = sizeof(Float32) * kVirtualMicChannels;

void clearRing(VirtualMicDeviceState& d) { std::memset(d.ring, 0, sizeof d.ring); }

// A sample time as a ring position. Times go through a signed integer so that negative times wrap
// like any other; NaN, infinities and times beyond the 64-bit range count as missing.
bool ringStart(Float64 sampleTime, UInt64& start) {
    constexpr Float64 kLimit = 9.2e18;  // inside the int64 range, well past any real sample time
    if (!std::isfinite(sampleTime) || sampleTime >= kLimit || sampleTime <= -kLimit) return false;
    start = static_cast<UInt64>(static_cast<SInt64>(sampleTime)) & kRingMask;
    return true;
}

}  // namespace

AudioStreamBasicDescription streamFormat(Float64 sampleRate) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = sampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // Two channels of 4-byte floats make 8 bytes, and a packet of linear PCM is one frame. These
    // literals must change along with the channel count.
    f.mBytesPerPacket = 8;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 8;
    f.mChannelsPerFrame = kVirtualMicChannels;
    f.mBitsPerChannel = 32;
    f.mReserved = 0;
    return f;
}

void startIO(VirtualMicDeviceState& d, UInt64 now) {
    // Only the first client resets the ring and the clock; a later one joins the running timeline
    // without disturbing it.
    if (d.ioRunningCount.load(std::memory_order_relaxed) == 0) {
        clearRing(d);
        d.anchorHostTime = now;
        d.zeroTimeStampCount = 0;
        d.zeroTimeStampHostOffset = 0.0;
    }
    d.ioRunningCount.fetch_add(1, std::memory_order_relaxed);
}

void stopIO(VirtualMicDeviceState& d) {
    if (d.ioRunningCount.load(std::memory_order_relaxed) > 0) d.ioRunningCount.fetch_sub(1, std::memory_order_relaxed);
}

// Advances by at most one period per call, so a late caller catches up over several calls. The
// offset keeps its fraction and is cut only when used: at 544217.69 ticks per period, three
// periods give 1632653, whereas adding whole ticks would give 1632651.
ZeroTimeStamp getZeroTimeStamp(VirtualMicDeviceState& d, UInt64 now) {
    const Float64 next = d.hostTicksPerFrame * kVirtualMicZeroTimeStampPeriod + d.zeroTimeStampHostOffset;
    if (d.anchorHostTime + static_cast<UInt64>(next) <= now) {
        ++d.zeroTimeStampCount;
        d.zeroTimeStampHostOffset = next;
    }
    return {static_cast<Float64>(d.zeroTimeStampCount) * kVirtualMicZeroTimeStampPeriod,
            d.anchorHostTime + static_cast<UInt64>(d.zeroTimeStampHostOffset), 1};
}

// Unlike resetSlot, this keeps the run count, so clients that are already running stay counted
// across a rate change.
void reconfigure(VirtualMicDeviceState& d, Float64 rate, Float64 hostTicksPerSec, UInt64 now) {
    d.sampleRate.store(rate, std::memory_order_relaxed);
    d.hostTicksPerFrame = hostTicksPerSec / rate;
    clearRing(d);
    d.anchorHostTime = now;
    d.zeroTimeStampCount = 0;
    d.zeroTimeStampHostOffset = 0.0;
}

void resetSlot(VirtualMicDeviceState& d, Float64 rate, Float64 hostTicksPerSec) {
    d.sampleRate.store(rate, std::memory_order_relaxed);
    d.hostTicksPerFrame = hostTicksPerSec / rate;
    d.anchorHostTime = 0;
    d.zeroTimeStampCount = 0;
    d.zeroTimeStampHostOffset = 0.0;
    d.ioRunningCount.store(0, std::memory_order_relaxed);
    clearRing(d);
}

bool willDoIOOperation(UInt32 operationID) {
    return operationID == kAudioServerPlugInIOOperationReadInput ||
           operationID == kAudioServerPlugInIOOperationWriteMix;
}

void doIOOperation(VirtualMicDeviceState& d, UInt32 operationID, UInt32 frames,
                   const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer) {
    if (cycleInfo == nullptr || mainBuffer == nullptr) return;
    const bool write = operationID == kAudioServerPlugInIOOperationWriteMix;
    if (!write && operationID != kAudioServerPlugInIOOperationReadInput) return;
    UInt64 pos = 0;
    const Float64 t = write ? cycleInfo->mMainWorkTime.mSampleTime : cycleInfo->mOutputTime.mSampleTime;
    if (!ringStart(t, pos)) return;
    auto* buffer = static_cast<unsigned char*>(mainBuffer);
    auto* ring = reinterpret_cast<unsigned char*>(d.ring);
    UInt64 done = 0;
    // A transfer that crosses the end of the ring is split. With 16 ring frames, position 12 and 8
    // frames to move, the first pass copies 4 frames, the position wraps to 0 and the second pass
    // copies the other 4.
    while (done < frames) {
        const UInt64 run = std::min<UInt64>(frames - done, kVirtualMicRingFrames - pos);
        if (write) std::memcpy(ring + pos * kFrameBytes, buffer + done * kFrameBytes, run * kFrameBytes);
        else std::memcpy(buffer + done * kFrameBytes, ring + pos * kFrameBytes, run * kFrameBytes);
        done += run;
        pos = (pos + run) & kRingMask;
    }
}

}  // namespace vesk::vmic
