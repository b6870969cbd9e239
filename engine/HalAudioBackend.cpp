/*
 * Implements the audio backend interface directly on the Core Audio hardware layer. Reads turn a
 * failure into 0, an empty text or an empty list, while setters and IOProc calls pass the OSStatus
 * through for the caller to judge. Lists are read in two steps, size first and then data. No
 * device state is kept here, so the caller must hold each IOProc id and keep the order create,
 * start, stop, destroy.
 */
#include <algorithm>
#include <cstddef>
#include <thread>

#include <unistd.h>

#include "AudioBackend.h"

namespace vesk {

namespace {

// Most properties here live in the global scope; the input-side queries pass the input scope,
// without which they would not be limited to the capture side.
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// A string property as UTF-8 through a 256-byte buffer; a text that does not fit reads as empty.
std::string stringProperty(AudioObjectID device, AudioObjectPropertySelector selector)
{
    // Core Audio uses 0 for "no such object", so a failed device lookup can be passed straight in.
    if (device == 0)
        return {};
    const auto a = address(selector);
    CFStringRef text = nullptr;
    UInt32 size = sizeof(text);
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &text) != kAudioHardwareNoError || text == nullptr)
        return {};
    char buffer[256] = {};
    const bool ok = CFStringGetCString(text, buffer, sizeof(buffer), kCFStringEncodingUTF8);
    // The caller owns the string this property returns, so it is released whether or not the
    // conversion worked.
    CFRelease(text);
    return ok ? std::string(buffer) : std::string();
}

// A fixed-size property value; 0 when it cannot be read.
template <typename T>
T scalar(AudioObjectID device, AudioObjectPropertySelector selector)
{
    const auto a = address(selector);
    // T must have exactly the property's type, since its size is what the system is told it may
    // fill.
    T value{};
    UInt32 size = sizeof(value);
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &value) != kAudioHardwareNoError)
        return T{};
    return value;
}

// Callers name T explicitly, so that the size sent matches the property: a rate must go out as
// Float64 and a process id as pid_t.
template <typename T>
OSStatus setScalar(AudioObjectID device, AudioObjectPropertySelector selector, T value)
{
    const auto a = address(selector);
    return AudioObjectSetPropertyData(device, &a, 0, nullptr, sizeof(value), &value);
}

class HalBackend final : public AudioBackend {
public:
    // Finds a device by its persistent UID. The system answers an unknown UID with success and
    // device 0, so 0 means "not found" whichever way the lookup fails.
    AudioObjectID deviceForUid(const std::string& uid) override
    {
        CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8);
        // Creation fails for bytes that are not valid UTF-8.
        if (text == nullptr)
            return 0;
        const auto a = address(kAudioHardwarePropertyTranslateUIDToDevice);
        AudioObjectID device = 0;
        UInt32 size = sizeof(device);
        // The UID travels as the qualifier: the call gets the address of the string reference and
        // the size of that reference, not the characters. The string was created here, so it is
        // released afterwards on success and failure alike.
        const OSStatus status =
            AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof(text), &text, &size, &device);
        CFRelease(text);
        return status == kAudioHardwareNoError ? device : 0;
    }

    std::vector<AudioObjectID> devices() override
    {
        const auto a = address(kAudioHardwarePropertyDevices);
        UInt32 size = 0;
        if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != kAudioHardwareNoError)
            return {};
        // The size is in bytes: 12 bytes are three 4-byte ids.
        std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
        if (ids.empty())
            return {};
        if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) !=
            kAudioHardwareNoError)
            return {};
        // A device can vanish between the two calls. The second call writes back the bytes it
        // really filled, so 8 instead of 12 cuts the list to two ids and leaves no zero entries at
        // the end.
        ids.resize(size / sizeof(AudioObjectID));
        return ids;
    }

    AudioObjectID defaultInputDevice() override
    {
        return scalar<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
    }

    bool hasInputStreams(AudioObjectID device) override
    {
        const auto a = address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
        UInt32 size = 0;
        // Only the size of the stream list is asked for; any bytes at all mean at least one input
        // stream.
        return AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) == kAudioHardwareNoError && size > 0;
    }

    std::uint32_t inputChannels(AudioObjectID device) override
    {
        // The input stream layout: a buffer list, each buffer with its channel count.
        const auto a = address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
        // AudioBufferList already contains one buffer, so fifteen more make room for sixteen. The
        // alignment is needed because the bytes are read through an AudioBufferList pointer below.
        alignas(AudioBufferList) unsigned char storage[sizeof(AudioBufferList) + 15 * sizeof(AudioBuffer)] = {};
        UInt32 size = sizeof(storage);
        // The size test also protects the subtraction below, which is unsigned and would wrap to a
        // huge count for a shorter reply.
        if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, storage) != kAudioHardwareNoError ||
            size < offsetof(AudioBufferList, mBuffers))
            return 0;
        const auto* list = reinterpret_cast<const AudioBufferList*>(storage);
        // Trusts the bytes received over the count in the header. On a 64-bit system the buffers
        // start at byte 8 and take 16 bytes each, so 40 bytes give (40 - 8) / 16 = 2, and a header
        // claiming three buffers still has only two read.
        const std::size_t fit = (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
        std::uint32_t channels = 0;
        for (std::size_t b = 0; b < std::min<std::size_t>(list->mNumberBuffers, fit); ++b)
            channels += list->mBuffers[b].mNumberChannels;
        // Channels add up over the streams: two mono streams count as 2.
        return channels;
    }
    std::string deviceUid(AudioObjectID device) override { return stringProperty(device, kAudioDevicePropertyDeviceUID); }
    std::string deviceName(AudioObjectID device) override { return stringProperty(device, kAudioObjectPropertyName); }

    // Read like the device list, in two steps with a final trim. A device with fixed rates reports
    // each one as a range whose minimum equals its maximum.
    std::vector<AudioValueRange> availableNominalRates(AudioObjectID device) override
    {
        const auto a = address(kAudioDevicePropertyAvailableNominalSampleRates);
        UInt32 size = 0;
        if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != kAudioHardwareNoError)
            return {};
        std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
        if (ranges.empty())
            return {};
        if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, ranges.data()) != kAudioHardwareNoError)
            return {};
        ranges.resize(size / sizeof(AudioValueRange));
        return ranges;
    }

    double nominalRate(AudioObjectID device) override
    {
        return scalar<Float64>(device, kAudioDevicePropertyNominalSampleRate);
    }
    // Success means the request was accepted. The hardware may switch after the call returns, so
    // the rate in force has to be read back with nominalRate().
    OSStatus setNominalRate(AudioObjectID device, double rate) override
    {
        return setScalar<Float64>(device, kAudioDevicePropertyNominalSampleRate, rate);
    }
    std::uint32_t bufferFrameSize(AudioObjectID device) override
    {
        return scalar<UInt32>(device, kAudioDevicePropertyBufferFrameSize);
    }
    // Exclusive use of the device, expressed as a process id; Core Audio reports -1 when no
    // process holds it.
    OSStatus setHogMode(AudioObjectID device, pid_t owner) override
    {
        return setScalar<pid_t>(device, kAudioDevicePropertyHogMode, owner);
    }

    // The system hands `clientData` to each call of `proc`, on its own audio thread, so the object
    // behind it must live until the proc has been stopped and destroyed.
    OSStatus createIOProc(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                          AudioDeviceIOProcID* id) override
    {
        return AudioDeviceCreateIOProcID(device, proc, clientData, id);
    }
    OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID id) override
    {
        return AudioDeviceDestroyIOProcID(device, id);
    }
    OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID id) override { return AudioDeviceStart(device, id); }
    OSStatus stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) override { return AudioDeviceStop(device, id); }

    pid_t processId() override { return ::getpid(); }
    // Blocks the calling thread, so it has no place inside an IOProc.
    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

AudioBackend& HalAudioBackend()
{
    // Built on the first call, which C++ makes thread-safe, and kept until the program exits;
    // callers share this one object and never delete it.
    static HalBackend backend;
    return backend;
}

}  // namespace vesk
