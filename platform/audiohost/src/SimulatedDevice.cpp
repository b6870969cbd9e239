/*
 * Runs a simulated device on a computed clock: each cycle's due time follows from an anchor, the
 * drifted frame length and the cycle number. Input cycles pull from the signal source, output
 * cycles only update counters, and property queries are answered from the configuration and the
 * current rate. Starting the device or applying a waiting rate change sets a new anchor and
 * prepares the source again before the cycles are reset.
 */
#include "SimulatedDevice.h"

#include <cmath>

namespace vesk::audiohost {

SimulatedDevice::SimulatedDevice(AudioObjectID id, AudioObjectID streamId, const SimulatedDeviceConfig& config,
                                 std::unique_ptr<SignalSource> source)
    : HostDevice(id, config.uid, config.bufferFrameSize),
      config_(config),
      streamId_(streamId),
      source_(std::move(source)),
      rate_(config.nominalSampleRate) {
    // Tests the member, because the parameter has already been moved from. A device without a
    // source is allowed, and cycleInput() then leaves the input buffer as it got it.
    if (source_) source_->prepare(config.nominalSampleRate);
}

void SimulatedDevice::reconfigure(const SimulatedDeviceConfig& config) {
    config_ = config;
    // Only the rate is stored here. The frame length and the source still follow the old
    // description until startHardware() restarts the timeline.
    rate_.store(config.nominalSampleRate, std::memory_order_relaxed);
}

bool SimulatedDevice::supportsRate(Float64 rate) const {
    // Both bounds count, so a range of 44100 to 44100 accepts exactly that rate. An empty list
    // accepts nothing.
    for (const auto& r : config_.sampleRateRanges)
        if (rate >= r.mMinimum && rate <= r.mMaximum) return true;
    return false;
}

void SimulatedDevice::restartTimeline(UInt64 now) {
    const Float64 rate = rate_.load(std::memory_order_relaxed);
    // At 48000 Hz with a drift of 100 ppm the device runs at 48004.8 frames per second, so a frame
    // lasts 20831.25 ns instead of about 20833.33.
    nanosPerFrame_ = 1e9 / (rate * (1.0 + config_.driftPpm * 1e-6));
    anchor_ = now;
    // The source gets the nominal rate: drift changes when frames are asked for, not the waveform
    // in them.
    if (source_) source_->prepare(rate);
}

OSStatus SimulatedDevice::startHardware(UInt64 now) {
    restartTimeline(now);
    resetCycles(true);
    return kAudioHardwareNoError;
}

void SimulatedDevice::stopHardware() { cycling_ = false; }

bool SimulatedDevice::applyPendingRate(UInt64 now) {
    // A request that is not due yet stays in place for a later call.
    if (!pending_ || pending_->due > now) return false;
    const Float64 rate = pending_->rate;
    pending_.reset();
    // The request is used up even when it names the current rate, but the timeline, the source and
    // the epoch are then left alone.
    if (rate == rate_.load(std::memory_order_relaxed)) return false;
    rate_.store(rate, std::memory_order_relaxed);
    restartTimeline(now);
    // Hands on the present cycling state, where startHardware() passes true, so a rate change does
    // not by itself count as a start.
    resetCycles(cycling_);
    bumpEpoch();
    return true;
}

UInt64 SimulatedDevice::dueHostTime(UInt64 cycle) const noexcept {
    // Cycle 0 falls due one whole buffer after the anchor: 480 frames at 48000 Hz without drift
    // make 10,000,000 ns. Counting from the anchor each time keeps rounding errors from adding up
    // over cycles.
    const Float64 offset = Float64(cycle + 1) * bufferFrameSize() * nanosPerFrame_;
    // Taking off a tiny amount first stops floating-point noise just above a whole nanosecond from
    // being rounded up to the next one.
    return anchor_ + UInt64(std::ceil(offset - 1e-6));
}

void SimulatedDevice::cycleInput(const CycleInfo& info, float* input) noexcept {
    if (source_) source_->render(input, info.frames);
}

void SimulatedDevice::cycleOutput(const CycleInfo& info, const float* mix) noexcept {
    UInt64 nonSilent = 0;
    // Starts from the stored peak, so the result is the highest level over all cycles so far, not
    // just this block.
    float peak = sinkPeak_.load(std::memory_order_relaxed);
    const UInt32 ch = info.outputChannels;
    for (UInt32 f = 0; f < info.frames; ++f) {
        bool sound = false;
        for (UInt32 c = 0; c < ch; ++c) {
            const float v = std::fabs(mix[f * ch + c]);
            sound = sound || v != 0.0f;
            peak = std::max(peak, v);
        }
        // Counts frames, not samples: a stereo frame of 0.0 and 0.5 adds one.
        nonSilent += sound ? 1 : 0;
    }
    // The load above and this store are not one atomic step, so the peak relies on a single cycle
    // writing at a time.
    sinkPeak_.store(peak, std::memory_order_relaxed);
    sinkNonSilent_.fetch_add(nonSilent, std::memory_order_relaxed);
    sinkFrames_.fetch_add(info.frames, std::memory_order_relaxed);
}

SinkCounters SimulatedDevice::sinkCounters() const {
    // Three separate loads: a reader during a cycle can see a new peak before that block's frames
    // are counted.
    return {sinkFrames_.load(std::memory_order_relaxed), sinkNonSilent_.load(std::memory_order_relaxed),
            sinkPeak_.load(std::memory_order_relaxed)};
}

std::optional<PropertyValue> SimulatedDevice::property(Part part, const AudioObjectPropertyAddress& a) const {
    using P = PropertyValue;
    const UInt32 sel = a.mSelector;
    const Float64 rate = nominalRate();
    if (part == Part::Device) {
        // The device has one stream, on the input side for a microphone and on the output side
        // otherwise. The global scope covers either.
        const bool scopeHasStream = a.mScope == kAudioObjectPropertyScopeGlobal ||
                                    a.mScope == (isMicrophone() ? UInt32(kAudioObjectPropertyScopeInput)
                                                                : UInt32(kAudioObjectPropertyScopeOutput));
        switch (sel) {
            case kAudioObjectPropertyBaseClass: return P::single<UInt32>(kAudioObjectClassID);
            case kAudioObjectPropertyClass: return P::single<UInt32>(kAudioDeviceClassID);
            case kAudioObjectPropertyOwner: return P::single<UInt32>(kAudioObjectSystemObject);
            case kAudioObjectPropertyName: return P::string(config_.name);
            case kAudioObjectPropertyManufacturer: return P::string(config_.manufacturer);
            case kAudioObjectPropertyOwnedObjects: return P::list<UInt32>({streamId_});
            // An empty list says that there are no controls, while nullopt would say that the
            // property does not exist.
            case kAudioObjectPropertyControlList: return P::list<UInt32>({});
            case kAudioDevicePropertyDeviceUID: return P::string(config_.uid);
            case kAudioDevicePropertyModelUID: return P::string(config_.modelUID);
            case kAudioDevicePropertyTransportType: return P::single<UInt32>(config_.transportType);
            case kAudioDevicePropertyRelatedDevices: return P::list<UInt32>({id()});
            case kAudioDevicePropertyClockDomain: return P::single<UInt32>(0);
            case kAudioDevicePropertyDeviceIsAlive: return P::single<UInt32>(present ? 1 : 0);
            case kAudioDevicePropertyDeviceIsRunning: return P::single<UInt32>(isRunning() ? 1 : 0);
            case kAudioDevicePropertyDeviceCanBeDefaultDevice:
                return P::single<UInt32>(a.mScope == kAudioObjectPropertyScopeGlobal || scopeHasStream ? 1 : 0);
            case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: return P::single<UInt32>(isMicrophone() ? 0 : 1);
            case kAudioDevicePropertyLatency:
            case kAudioDevicePropertySafetyOffset:
            case kAudioDevicePropertyIsHidden: return P::single<UInt32>(0);
            case kAudioDevicePropertyNominalSampleRate: return P::single<Float64>(rate);
            case kAudioDevicePropertyAvailableNominalSampleRates: return P::list(config_.sampleRateRanges);
            case kAudioDevicePropertyStreams:
                return scopeHasStream ? P::list<UInt32>({streamId_}) : P::list<UInt32>({});
            case kAudioDevicePropertyPreferredChannelsForStereo:
                // Channel numbers start at 1. A mono device names channel 1 for both left and
                // right.
                return P::list<UInt32>({1, config_.channels >= 2 ? 2u : 1u});
        }
        return std::nullopt;
    }
    // From here on the query is about the stream. Two channels make 8 bytes per frame, and a
    // packet of linear PCM is one frame.
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = f.mBytesPerFrame = 4 * config_.channels;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = config_.channels;
    f.mBitsPerChannel = 32;
    switch (sel) {
        case kAudioObjectPropertyBaseClass: return P::single<UInt32>(kAudioObjectClassID);
        case kAudioObjectPropertyClass: return P::single<UInt32>(kAudioStreamClassID);
        case kAudioObjectPropertyOwner: return P::single<UInt32>(id());
        case kAudioObjectPropertyOwnedObjects: return P::list<UInt32>({});
        case kAudioStreamPropertyIsActive: return P::single<UInt32>(1);
        case kAudioStreamPropertyDirection: return P::single<UInt32>(part == Part::InputStream ? 1 : 0);
        case kAudioStreamPropertyTerminalType:
            return P::single<UInt32>(part == Part::InputStream ? UInt32(kAudioStreamTerminalTypeMicrophone)
                                                               : UInt32(kAudioStreamTerminalTypeSpeaker));
        case kAudioStreamPropertyStartingChannel: return P::single<UInt32>(1);
        case kAudioStreamPropertyLatency: return P::single<UInt32>(0);
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat: return P::single(f);
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats: {
            std::vector<AudioStreamRangedDescription> all;
            for (const auto& r : config_.sampleRateRanges) {
                // A range with a single rate puts it into the format. A wider one puts 0 there and
                // leaves the bounds to the range stored beside it.
                f.mSampleRate = r.mMinimum == r.mMaximum ? r.mMinimum : 0.0;
                all.push_back({f, r});
            }
            return P::list(all);
        }
    }
    return std::nullopt;
}

}  // namespace vesk::audiohost
