/*
 * Runs a device's cycles on its driver's clock. refreshLayout caches the rate, the streams and the
 * operations the driver takes part in, and the cycle methods work from those fields.
 * refreshTimeline fetches the driver's latest zero time stamp, from which dueHostTime extrapolates
 * the host time of a cycle. cycleInput and cycleOutput share ioInfo_ and bracket each transfer
 * with a begin and an end call. Most of this state is in plain members, so the layout must not
 * change while a cycle runs.
 */
#include "DriverDevice.h"

#include <mach/mach_time.h>

#include <cmath>

namespace vesk::audiohost {

namespace {
constexpr int kMaxZeroTimeStampCalls = 1 << 20;  // catching up after a very long stall stays bounded

// The timebase turns ticks into nanoseconds as numer/denom, so the inverse is needed here: 125/3
// gives 24,000,000 ticks per second. A zero numer would divide by zero and falls back to one tick
// per nanosecond.
Float64 hostTicksPerSecond() {
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    return tb.numer == 0 ? 1e9 : 1e9 * Float64(tb.denom) / Float64(tb.numer);
}
}  // namespace

DriverDevice::DriverDevice(AudioObjectID id, std::string uid, UInt32 bufferFrames, DriverPlugIn& plugIn,
                           AudioObjectID driverDevice)
    : HostDevice(id, std::move(uid), bufferFrames), plugIn_(plugIn), driverDevice_(driverDevice) {
    refreshLayout();
}

void DriverDevice::refreshLayout() {
    Float64 rate = 0.0;
    // Written as !(rate > 0.0) so that NaN is refused along with zero and negative rates;
    // ticksPerFrame_ divides by this value.
    if (plugIn_.getF64(driverDevice_, kAudioDevicePropertyNominalSampleRate, rate) != kAudioHardwareNoError ||
        !(rate > 0.0))
        rate = 48000.0;
    rate_.store(rate, std::memory_order_relaxed);
    ticksPerFrame_ = hostTicksPerSecond() / rate;

    // The first stream of each direction carries the device's channels.
    inputStream_ = outputStream_ = 0;
    // Cleared first because the loop skips a direction that has no stream or no usable format,
    // which must then read as zero channels and not keep its old layout.
    inputChannels_ = outputChannels_ = 0;
    for (auto [scope, stream, channels] :
         {std::tuple{UInt32(kAudioObjectPropertyScopeInput), &inputStream_, &inputChannels_},
          std::tuple{UInt32(kAudioObjectPropertyScopeOutput), &outputStream_, &outputChannels_}}) {
        std::vector<AudioObjectID> streams;
        if (plugIn_.getIds(driverDevice_, kAudioDevicePropertyStreams, streams, scope) != kAudioHardwareNoError ||
            streams.empty())
            continue;
        AudioStreamBasicDescription f{};
        if (plugIn_.getFormat(streams[0], f) != kAudioHardwareNoError || f.mChannelsPerFrame == 0) continue;
        *stream = streams[0];
        *channels = f.mChannelsPerFrame;
    }
    // An operation counts as supported only if the call succeeds and the driver sets will; a
    // failed query means the operation is skipped in each cycle.
    auto willDo = [&](UInt32 op) {
        Boolean will = false, inPlace = true;
        return plugIn_.driver().WillDoIOOperation(plugIn_.ref(), driverDevice_, 0, op, &will, &inPlace) ==
                   kAudioHardwareNoError &&
               will;
    };
    readsInput_ = inputStream_ != 0 && willDo(kAudioServerPlugInIOOperationReadInput);
    writesMix_ = outputStream_ != 0 && willDo(kAudioServerPlugInIOOperationWriteMix);
}

OSStatus DriverDevice::startHardware(UInt64) {
    const OSStatus s = plugIn_.driver().StartIO(plugIn_.ref(), driverDevice_, 0);
    if (s != kAudioHardwareNoError) return s;
    refreshLayout();
    zeroSampleTime_ = 0.0;
    zeroHostTime_ = 0;
    resetCycles(true);
    return kAudioHardwareNoError;
}

void DriverDevice::stopHardware() {
    cycling_ = false;
    plugIn_.driver().StopIO(plugIn_.ref(), driverDevice_, 0);
}

OSStatus DriverDevice::performConfigurationChange(UInt64 action, void* info) {
    // The layout is read again whatever status the driver returns, since the old rate and streams
    // may no longer hold; the status still goes back to the caller.
    const OSStatus s =
        plugIn_.driver().PerformDeviceConfigurationChange(plugIn_.ref(), driverDevice_, action, info);
    refreshLayout();
    resetCycles(cycling_);
    bumpEpoch();
    return s;
}

void DriverDevice::refreshTimeline(UInt64) noexcept {
    // The driver moves its zero time stamp at most one period per call; ask until it stops moving.
    for (int i = 0; i < kMaxZeroTimeStampCalls; ++i) {
        // With the stored stamp at sample 0 and the driver at 1024 with a period of 512, the calls
        // yield 512, 1024 and 1024, and the repeat ends the loop. An error keeps the last good
        // stamp.
        Float64 sample = 0.0;
        UInt64 host = 0, seed = 0;
        if (plugIn_.driver().GetZeroTimeStamp(plugIn_.ref(), driverDevice_, 0, &sample, &host, &seed) !=
            kAudioHardwareNoError)
            return;
        const bool moved = sample != zeroSampleTime_ || host != zeroHostTime_;
        zeroSampleTime_ = sample;
        zeroHostTime_ = host;
        if (!moved) return;
    }
}

// Cycle 0 with 512 frames, a zero stamp of sample 0 at tick 1,000,000 and 500 ticks per frame is
// due at 1,256,000. A target before tick 0 is clamped, as a negative value cannot be converted to
// UInt64.
UInt64 DriverDevice::dueHostTime(UInt64 cycle) const noexcept {
    const Float64 target = Float64(cycle + 1) * bufferFrameSize();
    const Float64 t = Float64(zeroHostTime_) + (target - zeroSampleTime_) * ticksPerFrame_;
    return t <= 0.0 ? 0 : UInt64(std::ceil(t - 1e-6));
}

void DriverDevice::fillCycleInfo(const CycleInfo& info) {
    const Float64 n = info.outputSampleTime;
    const Float64 b = info.frames;
    auto stamp = [&](AudioTimeStamp& ts, Float64 sampleTime) {
        ts = AudioTimeStamp{};
        ts.mSampleTime = sampleTime;
        // Host times are offset from the cycle's own: at 500 ticks per frame, a sample time 512
        // frames before n lies 256,000 ticks before info.hostTime.
        const Float64 host = Float64(info.hostTime) + (sampleTime - n) * ticksPerFrame_;
        ts.mHostTime = host <= 0.0 ? 0 : UInt64(host);
        ts.mRateScalar = 1.0;
        ts.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    };
    ioInfo_.mIOCycleCounter = info.cycle;
    ioInfo_.mNominalIOBufferFrameSize = info.frames;
    stamp(ioInfo_.mCurrentTime, n);
    stamp(ioInfo_.mInputTime, n - b);
    stamp(ioInfo_.mOutputTime, n - b);
    stamp(ioInfo_.mMainWorkTime, n);
    stamp(ioInfo_.mMainConversionTime, n);
}

void DriverDevice::cycleInput(const CycleInfo& info, float* input) noexcept {
    // Filled even when nothing is read, because cycleOutput relies on it for a device with input
    // channels.
    fillCycleInfo(info);
    if (!readsInput_) return;
    auto& d = plugIn_.driver();
    const UInt32 op = kAudioServerPlugInIOOperationReadInput;
    d.BeginIOOperation(plugIn_.ref(), driverDevice_, 0, op, info.frames, &ioInfo_);
    d.DoIOOperation(plugIn_.ref(), driverDevice_, inputStream_, 0, op, info.frames, &ioInfo_, input, nullptr);
    d.EndIOOperation(plugIn_.ref(), driverDevice_, 0, op, info.frames, &ioInfo_);
}

void DriverDevice::cycleOutput(const CycleInfo& info, const float* mix) noexcept {
    // Without input channels the info is built here; otherwise ioInfo_ must still hold what
    // cycleInput stored for this same cycle.
    if (inputChannels_ == 0) fillCycleInfo(info);
    if (!writesMix_) return;
    auto& d = plugIn_.driver();
    const UInt32 op = kAudioServerPlugInIOOperationWriteMix;
    d.BeginIOOperation(plugIn_.ref(), driverDevice_, 0, op, info.frames, &ioInfo_);
    // WriteMix works in place on the host's buffer; the driver only reads it.
    d.DoIOOperation(plugIn_.ref(), driverDevice_, outputStream_, 0, op, info.frames, &ioInfo_,
                    const_cast<float*>(mix), nullptr);
    d.EndIOOperation(plugIn_.ref(), driverDevice_, 0, op, info.frames, &ioInfo_);
}

}  // namespace vesk::audiohost
