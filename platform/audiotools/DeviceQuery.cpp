/*
 * Wraps the Core Audio property calls that the audio tools need into functions returning plain C++
 * values, and adds error texts and a way to wait for a stop signal. Each query builds an address
 * with global and asks the system object, a device or a stream. Most queries turn a failure into
 * an empty or zero result, while reachServer and setNominalRate hand back the status, which
 * statusText can put into words. For the waiting part, blockStopSignals has to run before
 * waitForStop.
 */
#include "DeviceQuery.h"

#include <chrono>
#include <cstdint>
#include <csignal>
#include <ctime>
#include <string>

namespace vesk::audiotools {
namespace {

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector,
                                  AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

sigset_t stopSignals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    return s;
}

}  // namespace

// Asks for the size first and then for the data. The list may shrink between the two calls, so it
// is cut to the size the second one reports: room for three 4-byte ids with 8 bytes returned
// leaves two.
std::vector<AudioObjectID> deviceIDs() {
    auto address = global(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != noErr) return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

std::optional<std::string> stringProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
    auto address = global(selector);
    CFStringRef value = nullptr;
    UInt32 size = sizeof(value);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != noErr || value == nullptr)
        return std::nullopt;
    // The pointer refers to memory inside the string object, so the text is copied into out before
    // the release.
    const char* text = CFStringGetCStringPtr(value, kCFStringEncodingUTF8);
    std::string out = text != nullptr ? text : "";
    // The property call hands over a reference, which is this function's to release.
    CFRelease(value);
    return out;
}

// Lets the system object translate the UID instead of searching the device list.
// kAudioObjectUnknown is the result both when the call fails and when no device has that UID.
AudioObjectID findDevice(const std::string& uid) {
    auto address = global(kAudioHardwarePropertyTranslateUIDToDevice);
    CFStringRef qualifier = CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8);
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof(device);
    // The qualifier is the string reference itself, so its address and the size of a pointer are
    // passed, not the characters and their length.
    OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof(qualifier), &qualifier,
                                                 &size, &device);
    CFRelease(qualifier);
    return status == noErr ? device : AudioObjectID {kAudioObjectUnknown};
}

AudioObjectID defaultInputDevice() {
    auto address = global(kAudioHardwarePropertyDefaultInputDevice);
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof(device);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != noErr)
        return kAudioObjectUnknown;
    return device;
}

// Adds up the channels of the streams in one scope, so a device with two mono input streams counts
// 2. Zero can mean no streams or a failed query.
UInt32 channelCount(AudioObjectID device, AudioObjectPropertyScope scope) {
    auto streamsAddress = global(kAudioDevicePropertyStreams, scope);
    AudioObjectID streams[16] = {};
    // The size goes in as the room available, 64 bytes for 16 ids, and comes back as the bytes
    // filled in: 8 bytes mean two streams for the loop.
    UInt32 size = sizeof(streams);
    if (AudioObjectGetPropertyData(device, &streamsAddress, 0, nullptr, &size, streams) != noErr) return 0;
    UInt32 channels = 0;
    for (UInt32 i = 0; i < size / sizeof(AudioObjectID); ++i) {
        auto formatAddress = global(kAudioStreamPropertyVirtualFormat);
        AudioStreamBasicDescription format {};
        UInt32 fsize = sizeof(format);
        // A stream whose format cannot be read adds nothing, and the others still count.
        if (AudioObjectGetPropertyData(streams[i], &formatAddress, 0, nullptr, &fsize, &format) == noErr)
            channels += format.mChannelsPerFrame;
    }
    return channels;
}

// Zero is no real rate and stands for a failed query.
double nominalRate(AudioObjectID device) {
    auto address = global(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 0;
    UInt32 size = sizeof(rate);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate) != noErr) return 0;
    return rate;
}

std::vector<AudioValueRange> availableRates(AudioObjectID device) {
    auto address = global(kAudioDevicePropertyAvailableNominalSampleRates);
    // Room for 32 ranges of 16 bytes each is offered in one call, and the vector is then cut to
    // what came back: 48 bytes leave three ranges. A fixed rate appears as a range with equal
    // ends.
    std::vector<AudioValueRange> ranges(32);
    UInt32 size = static_cast<UInt32>(ranges.size() * sizeof(AudioValueRange));
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, ranges.data()) != noErr) return {};
    ranges.resize(size / sizeof(AudioValueRange));
    return ranges;
}

UInt32 bufferFrameSize(AudioObjectID device) {
    auto address = global(kAudioDevicePropertyBufferFrameSize);
    UInt32 frames = 0;
    UInt32 size = sizeof(frames);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &frames) != noErr) return 0;
    return frames;
}

// Uses a size query as a light probe that copies no list. The status is returned as it is, so the
// caller can tell why the server did not answer.
OSStatus reachServer() {
    auto address = global(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    return AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size);
}

// Joins a sentence for the user with the raw code, so that statuses without a text of their own
// can still be told apart.
std::string statusText(OSStatus status) {
    std::string text;
    switch (status) {
    case kAudioDevicePermissionsError:
        text = "another program holds the device exclusively; close it (or end its exclusive use) and try again";
        break;
    case kAudioHardwareNotRunningError:
        text = "the audio server is not running (start it, or set VESK_AUDIO_SERVER_DIR to the folder it serves)";
        break;
    case kAudioHardwareBadDeviceError: text = "no such device"; break;
    case kAudioDeviceUnsupportedFormatError: text = "the device does not support that format"; break;
    case kAudioHardwareIllegalOperationError: text = "the device does not allow that"; break;
    default: text = "the audio server refused it"; break;
    }
    // The code itself, as four characters when it is one.
    const auto code = static_cast<std::uint32_t>(status);
    std::string fourcc;
    // Reads the code from its highest byte down: 0x73746F70 gives 's', 't', 'o', 'p' and is shown
    // as 'stop'. One unprintable byte drops the whole text, so -50, whose top byte is 0xff, is
    // shown as a number.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xff);
        if (c < 0x20 || c > 0x7e) {
            fourcc.clear();
            break;
        }
        fourcc.push_back(c);
    }
    return text + " (status " + (fourcc.empty() ? std::to_string(status) : "'" + fourcc + "'") + ")";
}

OSStatus setNominalRate(AudioObjectID device, double rate) {
    auto address = global(kAudioDevicePropertyNominalSampleRate);
    Float64 value = rate;
    return AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof(value), &value);
}

// Call this before other threads are started, since they inherit the mask; a thread that left
// these signals unblocked could receive one and end the program. The signals then stay pending
// until waitForStop takes them.
void blockStopSignals() {
    sigset_t s = stopSignals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

// Returns on SIGINT or SIGTERM, or once the given time has passed; the caller is not told which.
// Zero or a negative time waits for a signal without limit.
void waitForStop(double seconds) {
    sigset_t s = stopSignals();
    if (seconds <= 0) {
        int sig = 0;
        sigwait(&s, &sig);
        return;
    }
    // Being stopped and continued (SIGSTOP, SIGCONT) may end the wait early: wait out the rest.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        // Splits the remaining time into whole seconds and nanoseconds: 2.5 becomes 2 and
        // 500000000.
        timespec limit {static_cast<time_t>(left), static_cast<long>((left - static_cast<time_t>(left)) * 1e9)};
        // A positive result is the signal that arrived. A timeout or an interruption gives -1, and
        // the loop then works out the remaining time again from the fixed deadline.
        if (sigtimedwait(&s, nullptr, &limit) > 0) return;
    }
}

}  // namespace vesk::audiotools
