/*
 * Answers size, read, settable and write queries for a fixed set of audio objects. lookup decides
 * whether an object has a selector and how large its value is; getPropertyData checks the caller's
 * buffer against that and then has writeValue fill it. The two switch tables must therefore agree:
 * a selector added to one needs a matching case and type in the other. From the device state only
 * the atomic rate and running count are read, and nothing is stored in it. A write that asks for a
 * new rate is validated and then handed to the RateRequest callback.
 */
#include "VirtualMicProperties.h"

#include <cstring>

namespace vesk::vmic {

namespace {

// AudioObjectID is a UInt32, so this size also serves the flags, counts and codes that putId
// writes.
constexpr UInt32 kIdSize = sizeof(AudioObjectID);
constexpr UInt32 kStringSize = sizeof(CFStringRef);
constexpr UInt32 kFormatSize = sizeof(AudioStreamBasicDescription);
constexpr UInt32 kRangedFormatSize = sizeof(AudioStreamRangedDescription);
// Sizes the rate and format lists, so adding a supported rate lengthens both without further
// edits.
constexpr UInt32 kRateCount = static_cast<UInt32>(kVirtualMicSupportedRates.size());

// With kDeviceIndex 0 these give "VeskVirtualMic:0" and "VeskVirtualMic:0:box". The reported
// device UID and the comparison in translateUID share the first format, so they cannot drift
// apart.
constexpr const char* kDeviceUIDFormat = "VeskVirtualMic:%d";
constexpr const char* kBoxUIDFormat = "VeskVirtualMic:%d:box";
constexpr int kDeviceIndex = 0;

// How a property's value is written: a single value needs room for all of it; a list writes as many
// whole elements as fit.
enum class Shape { Single, List };

// What lookup tells getPropertyData about a property. elementSize must be nonzero for a list, even
// an empty one, because getPropertyData divides by it.
struct Value {
    Shape shape = Shape::Single;
    UInt32 size = 0;         // full size in bytes
    UInt32 elementSize = 0;  // lists only
};

// Returns a new reference. A property read passes it on to the caller; internal users must release
// it themselves.
CFStringRef deviceName() {
    return CFStringCreateWithFormat(nullptr, nullptr, CFSTR("VESK Tarsel K4 (Suggested)%s"), "");
}

// The temporary format string is released here, while the result is a new reference that the
// caller of this function owns.
CFStringRef formatIndexed(const char* format) {
    CFStringRef f = CFStringCreateWithCString(nullptr, format, kCFStringEncodingUTF8);
    CFStringRef s = CFStringCreateWithFormat(nullptr, nullptr, f, kDeviceIndex);
    CFRelease(f);
    return s;
}

bool isStream(AudioObjectID id) {
    return id == kVirtualMicInputStreamObjectID || id == kVirtualMicOutputStreamObjectID;
}

Value single(UInt32 size) { return {Shape::Single, size, 0}; }
// The six rates as AudioValueRange, 16 bytes each, give a size of 96 with elementSize 16.
Value list(UInt32 count, UInt32 elementSize) { return {Shape::List, count * elementSize, elementSize}; }

// The size column of the tables; false for a selector the object does not list.
bool lookup(AudioObjectID id, const AudioObjectPropertyAddress& a, Value& v) {
    const auto sel = a.mSelector;
    // These three come before the per-object switches, so an id must have passed servedObject
    // before it gets here.
    switch (sel) {  // every object
        case kAudioObjectPropertyBaseClass:
        case kAudioObjectPropertyClass:
        case kAudioObjectPropertyOwner:
            v = single(kIdSize);
            return true;
        default:
            break;
    }
    if (id == kVirtualMicPlugInObjectID) {
        switch (sel) {
            case kAudioObjectPropertyManufacturer:
            case kAudioPlugInPropertyResourceBundle:
                v = single(kStringSize);
                return true;
            case kAudioObjectPropertyOwnedObjects:
            case kAudioPlugInPropertyBoxList:
            case kAudioPlugInPropertyDeviceList:
                v = list(1, kIdSize);
                return true;
            // A single value, since a failed translation also writes an id, namely
            // kAudioObjectUnknown.
            case kAudioPlugInPropertyTranslateUIDToDevice:
                v = single(kIdSize);
                return true;
        }
        return false;
    }
    if (id == kVirtualMicBoxObjectID) {
        switch (sel) {
            case kAudioObjectPropertyName:
            case kAudioObjectPropertyManufacturer:
            case kAudioBoxPropertyBoxUID:
                v = single(kStringSize);
                return true;
            case kAudioObjectPropertyOwnedObjects:
                // Size 0 marks a property that exists but is empty: the query succeeds, and
                // getPropertyData skips writeValue, which has no case for it.
                v = single(0);
                return true;
            case kAudioBoxPropertyHasAudio:
            case kAudioBoxPropertyAcquired:
            // Treated as a single id, so a buffer under 4 bytes is an error here, whereas the
            // plug-in's device list would return zero elements.
            case kAudioBoxPropertyDeviceList:
                v = single(kIdSize);
                return true;
        }
        return false;
    }
    if (id == kVirtualMicDeviceObjectID) {
        switch (sel) {
            case kAudioObjectPropertyName:
            case kAudioObjectPropertyManufacturer:
            case kAudioDevicePropertyDeviceUID:
            case kAudioDevicePropertyModelUID:
                v = single(kStringSize);
                return true;
            case kAudioObjectPropertyOwnedObjects:
                // The count must match the ids that writeValue lists for this selector, the input
                // and output streams.
                v = list(2, kIdSize);
                return true;
            case kAudioObjectPropertyControlList:
                v = single(0);
                return true;
            case kAudioDevicePropertyTransportType:
            case kAudioDevicePropertyRelatedDevices:
            case kAudioDevicePropertyClockDomain:
            case kAudioDevicePropertyDeviceIsAlive:
            case kAudioDevicePropertyDeviceIsRunning:
            case kAudioDevicePropertyDeviceCanBeDefaultDevice:
            case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
            case kAudioDevicePropertyLatency:
            case kAudioDevicePropertySafetyOffset:
            case kAudioDevicePropertyIsHidden:
            case kAudioDevicePropertyZeroTimeStampPeriod:
                v = single(kIdSize);
                return true;
            case kAudioDevicePropertyPreferredChannelsForStereo:
                // Two channel numbers, 8 bytes. As a single value it is refused for a 4-byte
                // buffer instead of being half written.
                v = single(2 * sizeof(UInt32));
                return true;
            case kAudioDevicePropertyNominalSampleRate:
                v = single(sizeof(Float64));
                return true;
            case kAudioDevicePropertyAvailableNominalSampleRates:
                v = list(kRateCount, sizeof(AudioValueRange));
                return true;
            case kAudioDevicePropertyStreams:
                // Any other scope has no stream, so its size is 0 like its value: a size of one id
                // would have callers read an id that is never written.
                if (a.mScope == kAudioObjectPropertyScopeGlobal) v = list(2, kIdSize);
                else if (a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput)
                    v = list(1, kIdSize);
                else v = list(0, kIdSize);
                return true;
        }
        return false;
    }
    if (isStream(id)) {
        switch (sel) {
            case kAudioObjectPropertyOwnedObjects:
                v = single(0);
                return true;
            case kAudioStreamPropertyIsActive:
            case kAudioStreamPropertyDirection:
            case kAudioStreamPropertyTerminalType:
            case kAudioStreamPropertyStartingChannel:
            case kAudioStreamPropertyLatency:
                v = single(kIdSize);
                return true;
            case kAudioStreamPropertyVirtualFormat:
            case kAudioStreamPropertyPhysicalFormat:
                v = single(kFormatSize);
                return true;
            case kAudioStreamPropertyAvailableVirtualFormats:
            case kAudioStreamPropertyAvailablePhysicalFormats:
                // One ranged description for each supported rate, the same count that bounds the
                // loop in writeValue.
                v = list(kRateCount, kRangedFormatSize);
                return true;
        }
        return false;
    }
    return false;
}

// The range is half open: ids 1 to 5 pass, 0 and 6 do not. writeValue relies on this when it
// treats whatever is left after plug-in, box and device as a stream.
bool servedObject(AudioObjectID id) { return id >= kVirtualMicPlugInObjectID && id < kVirtualMicFirstUnusedObjectID; }

// Copies bytes because the untyped buffer promises no alignment for T. The index counts elements,
// so put<UInt32>(out, 1, x) fills bytes 4 to 7. T has to have the size that lookup gave for the
// property.
template <typename T>
void put(void* out, UInt32 index, const T& value) {
    std::memcpy(static_cast<unsigned char*>(out) + index * sizeof(T), &value, sizeof(T));
}

// Maps a device UID, passed as the qualifier, to an object id. An absent, short, null or
// non-string qualifier gives kAudioObjectUnknown, so the property read itself still succeeds.
UInt32 translateUID(UInt32 qualifierDataSize, const void* qualifierData) {
    if (qualifierData == nullptr || qualifierDataSize < kStringSize) return kAudioObjectUnknown;
    CFStringRef wanted = nullptr;
    // The qualifier holds a string reference, not characters. It stays the caller's, so it is not
    // released here.
    std::memcpy(&wanted, qualifierData, sizeof wanted);
    // The null test has to come first, because CFGetTypeID needs a real object.
    if (wanted == nullptr || CFGetTypeID(wanted) != CFStringGetTypeID()) return kAudioObjectUnknown;
    CFStringRef ours = formatIndexed(kDeviceUIDFormat);
    const bool same = CFEqual(wanted, ours);
    CFRelease(ours);
    return same ? kVirtualMicDeviceObjectID : UInt32(kAudioObjectUnknown);
}

// Writes the value of a listed property; `count` limits lists to the elements that fit.
void writeValue(const VirtualMicDeviceState& d, AudioObjectID id, const AudioObjectPropertyAddress& a,
                UInt32 qualifierDataSize, const void* qualifierData, UInt32 count, void* out) {
    const auto sel = a.mSelector;
    // Relaxed order is enough, as the rate is used by itself and no other data depends on when it
    // was written.
    const Float64 rate = d.sampleRate.load(std::memory_order_relaxed);
    auto putId = [&](UInt32 v) { put<UInt32>(out, 0, v); };
    auto putString = [&](CFStringRef s) { put<CFStringRef>(out, 0, s); };
    // Stops at count, so a short buffer gets the leading ids. count is 0 for single values, which
    // is why those must go through putId or put: putIds would write nothing.
    auto putIds = [&](std::initializer_list<UInt32> ids) {
        UInt32 i = 0;
        for (UInt32 v : ids) {
            if (i == count) break;
            put<UInt32>(out, i++, v);
        }
    };
    switch (sel) {
        case kAudioObjectPropertyBaseClass:
            return putId(kAudioObjectClassID);
        case kAudioObjectPropertyClass:
            // The last arm needs no test, since only the two stream ids remain.
            return putId(id == kVirtualMicPlugInObjectID ? kAudioPlugInClassID
                         : id == kVirtualMicBoxObjectID  ? kAudioBoxClassID
                         : id == kVirtualMicDeviceObjectID ? kAudioDeviceClassID
                                                           : kAudioStreamClassID);
        case kAudioObjectPropertyOwner:
            // Following owners from stream 4 gives device 3, then plug-in 1, then
            // kAudioObjectUnknown at the root.
            return putId(id == kVirtualMicPlugInObjectID ? UInt32(kAudioObjectUnknown)
                         : isStream(id)                  ? kVirtualMicDeviceObjectID
                                                         : kVirtualMicPlugInObjectID);
        case kAudioObjectPropertyManufacturer:
            // One answer for plug-in, box and device. lookup does not list this selector for
            // streams, so a stream never reaches it.
            return putString(CFSTR("VESK"));
        default:
            break;
    }
    if (id == kVirtualMicPlugInObjectID) {
        switch (sel) {
            case kAudioObjectPropertyOwnedObjects:
            case kAudioPlugInPropertyBoxList:
                return putIds({kVirtualMicBoxObjectID});
            case kAudioPlugInPropertyDeviceList:
                return putIds({kVirtualMicDeviceObjectID});
            case kAudioPlugInPropertyTranslateUIDToDevice:
                return putId(translateUID(qualifierDataSize, qualifierData));
            case kAudioPlugInPropertyResourceBundle:
                return putString(CFSTR(""));
        }
        return;
    }
    if (id == kVirtualMicBoxObjectID) {
        switch (sel) {
            case kAudioObjectPropertyName: {
                CFStringRef device = deviceName();
                // The box name is built from the device name, so a renamed device renames its box.
                // The device string is only an ingredient and is released once the new string
                // exists.
                CFStringRef box = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@ Box"), device);
                CFRelease(device);
                return putString(box);
            }
            case kAudioBoxPropertyBoxUID:
                return putString(formatIndexed(kBoxUIDFormat));
            case kAudioBoxPropertyHasAudio:
            case kAudioBoxPropertyAcquired:
                return putId(1);
            case kAudioBoxPropertyDeviceList:
                // Written with putId because lookup declares it single; count is 0 here.
                return putId(kVirtualMicDeviceObjectID);
        }
        return;
    }
    if (id == kVirtualMicDeviceObjectID) {
        switch (sel) {
            case kAudioObjectPropertyName:
                return putString(deviceName());
            case kAudioObjectPropertyOwnedObjects:
                return putIds({kVirtualMicInputStreamObjectID, kVirtualMicOutputStreamObjectID});
            case kAudioDevicePropertyDeviceUID:
                return putString(formatIndexed(kDeviceUIDFormat));
            case kAudioDevicePropertyModelUID:
                return putString(CFStringCreateWithCString(nullptr, "VeskVirtualMic:Model", kCFStringEncodingUTF8));
            case kAudioDevicePropertyTransportType:
                return putId(kAudioDeviceTransportTypeVirtual);
            case kAudioDevicePropertyRelatedDevices:
                return putId(kVirtualMicDeviceObjectID);
            case kAudioDevicePropertyDeviceIsAlive:
                return putId(1);
            case kAudioDevicePropertyDeviceIsRunning:
                // The state holds a count of running clients, while the property is a flag: a
                // count of 3 reads as 1.
                return putId(d.ioRunningCount.load(std::memory_order_relaxed) != 0 ? 1 : 0);
            case kAudioDevicePropertyDeviceCanBeDefaultDevice:
                // Output scope answers 0 and any other scope 1, so the device can be chosen as
                // default input but not as default output.
                return putId(a.mScope == kAudioObjectPropertyScopeOutput ? 0 : 1);
            case kAudioDevicePropertyClockDomain:
            case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
            case kAudioDevicePropertyLatency:
            case kAudioDevicePropertySafetyOffset:
            case kAudioDevicePropertyIsHidden:
                return putId(0);
            case kAudioDevicePropertyZeroTimeStampPeriod:
                return putId(kVirtualMicZeroTimeStampPeriod);
            case kAudioDevicePropertyPreferredChannelsForStereo:
                // Channel numbers start at 1, so left and right are 1 and 2.
                put<UInt32>(out, 0, 1);
                put<UInt32>(out, 1, 2);
                return;
            case kAudioDevicePropertyNominalSampleRate:
                return put<Float64>(out, 0, rate);
            case kAudioDevicePropertyAvailableNominalSampleRates:
                for (UInt32 i = 0; i < count; ++i) {
                    // In range because getPropertyData caps count at the list's full length,
                    // however large the caller's buffer is.
                    const Float64 r = kVirtualMicSupportedRates[i];
                    // Equal minimum and maximum mark a discrete rate: 48000 is reported as the
                    // range 48000 to 48000.
                    put<AudioValueRange>(out, i, AudioValueRange{r, r});
                }
                return;
            case kAudioDevicePropertyStreams:
                // The scopes mirror those in lookup. Another scope has size 0 there and does not
                // get this far.
                if (a.mScope == kAudioObjectPropertyScopeGlobal)
                    putIds({kVirtualMicInputStreamObjectID, kVirtualMicOutputStreamObjectID});
                else if (a.mScope == kAudioObjectPropertyScopeInput) putIds({kVirtualMicInputStreamObjectID});
                else if (a.mScope == kAudioObjectPropertyScopeOutput) putIds({kVirtualMicOutputStreamObjectID});
                return;
        }
        return;
    }
    // Streams
    const bool input = id == kVirtualMicInputStreamObjectID;
    switch (sel) {
        case kAudioStreamPropertyIsActive:
            return putId(1);
        case kAudioStreamPropertyDirection:
            // Core Audio encodes direction as 1 for input and 0 for output.
            return putId(input ? 1 : 0);
        case kAudioStreamPropertyTerminalType:
            return putId(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
        case kAudioStreamPropertyStartingChannel:
            return putId(1);
        case kAudioStreamPropertyLatency:
            return putId(0);
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat:
            // Virtual and physical format are the same, built from the current rate, so a rate
            // change shows up in both.
            return put<AudioStreamBasicDescription>(out, 0, streamFormat(rate));
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats:
            for (UInt32 i = 0; i < count; ++i) {
                const Float64 r = kVirtualMicSupportedRates[i];
                // Each entry carries its own rate twice, in the format and as a one-point range.
                put<AudioStreamRangedDescription>(out, i, AudioStreamRangedDescription{streamFormat(r), {r, r}});
            }
            return;
    }
}

}  // namespace

// The state is unnamed because sizes depend on object, selector and scope alone; a rate change
// does not invalidate a size already obtained. Null pointers share the status of an unknown
// object.
OSStatus getPropertyDataSize(const VirtualMicDeviceState&, AudioObjectID objectID,
                             const AudioObjectPropertyAddress* address, UInt32* outDataSize) {
    if (address == nullptr || outDataSize == nullptr || !servedObject(objectID)) return kAudioHardwareBadObjectError;
    Value v;
    if (!lookup(objectID, *address, v)) return kAudioHardwareUnknownPropertyError;
    *outDataSize = v.size;
    return kAudioHardwareNoError;
}

// Checks arguments, looks up the property, settles how many bytes fit, then writes. outDataSize is
// set on success alone, so after an error it keeps the caller's value.
OSStatus getPropertyData(const VirtualMicDeviceState& d, AudioObjectID objectID,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
    if (address == nullptr || outDataSize == nullptr || outData == nullptr || !servedObject(objectID))
        return kAudioHardwareBadObjectError;
    Value v;
    if (!lookup(objectID, *address, v)) return kAudioHardwareUnknownPropertyError;
    UInt32 count = 0;
    UInt32 bytes = v.size;
    if (v.shape == Shape::List) {
        // For the 96-byte rate list, a 40-byte buffer gives min(2, 6) = 2 elements and 32 bytes
        // reported. A 200-byte buffer gives all 6, and a buffer smaller than one element gives 0
        // and still succeeds.
        count = std::min(inDataSize / v.elementSize, v.size / v.elementSize);
        bytes = count * v.elementSize;
    } else if (inDataSize < v.size) {
        // A single value cannot be cut short, so a small buffer fails before anything is written.
        return kAudioHardwareBadPropertySizeError;
    }
    // With nothing to write the buffer is left untouched.
    if (bytes > 0) writeValue(d, objectID, *address, qualifierDataSize, qualifierData, count, outData);
    *outDataSize = bytes;
    return kAudioHardwareNoError;
}

// Must name the same selectors that setPropertyData accepts, or callers would be told one thing
// and get another.
bool isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
    if (objectID == kVirtualMicDeviceObjectID) return address.mSelector == kAudioDevicePropertyNominalSampleRate;
    if (isStream(objectID))
        return address.mSelector == kAudioStreamPropertyVirtualFormat ||
               address.mSelector == kAudioStreamPropertyPhysicalFormat;
    return false;
}

// Success means the request was valid and was passed on or not needed, not that the rate has
// changed. The stored rate is left as it is.
OSStatus requestSampleRate(const VirtualMicDeviceState& d, Float64 rate, RateRequest toHost) {
    if (!isSupportedRate(rate)) return kAudioHardwareIllegalOperationError;
    // Exact comparison works because the supported rates are whole numbers that Float64 holds
    // exactly. Stopping here spares the host a configuration change that would alter nothing.
    if (rate == d.sampleRate.load(std::memory_order_relaxed)) return kAudioHardwareNoError;
    if (toHost != nullptr) toHost(rate);  // the host's answer is not ours to judge
    return kAudioHardwareNoError;
}

// Both kinds of write end in requestSampleRate: the device passes a bare rate, a stream passes a
// format from which the rate is taken. The selector is tested before the size, so an unsupported
// property is reported as such whatever the buffer length.
OSStatus setPropertyData(const VirtualMicDeviceState& d, AudioObjectID objectID,
                         const AudioObjectPropertyAddress* address, UInt32 inDataSize, const void* inData,
                         RateRequest requestRate) {
    if (objectID < kVirtualMicBoxObjectID || objectID > 9 || address == nullptr || inData == nullptr)
        return kAudioHardwareBadObjectError;
    if (objectID == kVirtualMicDeviceObjectID) {
        if (address->mSelector != kAudioDevicePropertyNominalSampleRate) return kAudioHardwareUnsupportedOperationError;
        if (inDataSize < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
        Float64 rate;
        // Copied out because inData has no promised alignment.
        std::memcpy(&rate, inData, sizeof rate);
        return requestSampleRate(d, rate, requestRate);
    }
    if (isStream(objectID)) {
        if (address->mSelector != kAudioStreamPropertyVirtualFormat &&
            address->mSelector != kAudioStreamPropertyPhysicalFormat)
            return kAudioHardwareUnsupportedOperationError;
        if (inDataSize < kFormatSize) return kAudioHardwareBadPropertySizeError;
        AudioStreamBasicDescription f;
        std::memcpy(&f, inData, sizeof f);
        // Channel count and sample width are fixed, so a format amounts to a request for its rate.
        // Two channels of 32 bits at 96000 on a device running at 48000 asks for 96000; 16 bits is
        // refused before the rate is considered.
        if (f.mChannelsPerFrame != kVirtualMicChannels || f.mBitsPerChannel != 32)
            return kAudioHardwareIllegalOperationError;
        return requestSampleRate(d, f.mSampleRate, requestRate);
    }
    return kAudioHardwareUnsupportedOperationError;
}

}  // namespace vesk::vmic
