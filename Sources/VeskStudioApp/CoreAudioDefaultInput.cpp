/*
 * Finds audio devices by UID and reads, sets and watches the system's default input through Core
 * Audio property calls. The static functions of CoreAudioDefaultInput do the lookups and the
 * setting; the object behind DefaultInputDevices::system() forwards to them and adds the listeners
 * itself. Core Audio error codes stop here: callers see an empty optional, an empty list or false.
 */
#include "CoreAudioDefaultInput.h"

namespace vesk::app {

namespace {

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Needs a non-null string. The direct pointer is only a shortcut, which Core Foundation may refuse
// for a valid string, so the copy below has to stay. A failed conversion gives an empty string.
std::string stringOf(CFStringRef text) {
    if (const char* direct = CFStringGetCStringPtr(text, kCFStringEncodingUTF8)) return direct;
    // UTF-8 takes at most four bytes per UTF-16 unit, plus the terminator.
    std::string buffer(static_cast<std::size_t>(CFStringGetLength(text)) * 4 + 1, '\0');
    if (!CFStringGetCString(text, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8)) return {};
    // The buffer is sized for the worst case, so it is cut at the terminator: "Mic" gets 13 bytes
    // and ends with 3.
    buffer.resize(buffer.find('\0'));
    return buffer;
}

class SystemDefaultInputDevices final : public DefaultInputDevices {
public:
    std::optional<AudioObjectID> findDevice(const std::string& uid) override {
        return CoreAudioDefaultInput::findDevice(uid);
    }
    std::optional<std::string> currentDefaultInputUID() override {
        return CoreAudioDefaultInput::currentDefaultInputUID();
    }
    bool setDefaultInputDevice(AudioObjectID device) override {
        return CoreAudioDefaultInput::setDefaultInputDevice(device);
    }
    // Registers one listener per property; each captures its own selector, which is how `changed`
    // learns whether the audio server restarted or the default input moved.
    bool watchDefaultInput(std::function<void(bool serverRestarted)> changed) override {
        bool ok = true;
        for (const AudioObjectPropertySelector selector :
             {AudioObjectPropertySelector(kAudioHardwarePropertyServiceRestarted),
              AudioObjectPropertySelector(kAudioHardwarePropertyDefaultInputDevice)}) {
            const auto address = globalAddress(selector);
            auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
                [changed, selector](UInt32, const AudioObjectPropertyAddress*) {
                    changed(selector == kAudioHardwarePropertyServiceRestarted);
                });
            // The call stands left of `&& ok` so that the second listener is still registered
            // after the first has failed. On false, one of the two may therefore be active.
            ok = AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address, nullptr, std::move(block)) ==
                     noErr &&
                 ok;
        }
        return ok;
    }
};

}  // namespace

std::optional<std::string> CoreAudioDefaultInput::deviceUID(AudioObjectID device) {
    const auto address = globalAddress(kAudioDevicePropertyDeviceUID);
    CFStringRef text = nullptr;
    UInt32 size = sizeof(text);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &text) != noErr || text == nullptr) {
        return std::nullopt;
    }
    std::string uid = stringOf(text);
    // Core Audio hands over a reference the caller must release; `uid` already holds its own copy.
    CFRelease(text);
    return uid;
}

std::optional<std::string> CoreAudioDefaultInput::currentDefaultInputUID() {
    const auto address = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof(device);
    // With no default input the call can succeed and still yield the unknown object, so both cases
    // are checked.
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != noErr ||
        device == kAudioObjectUnknown) {
        return std::nullopt;
    }
    return deviceUID(device);
}

std::vector<AudioObjectID> CoreAudioDefaultInput::allDeviceIDs() {
    const auto address = globalAddress(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr ||
        size < sizeof(AudioObjectID)) {
        return {};
    }
    // The size is in bytes: 12 bytes make room for three four-byte ids. The next call takes `size`
    // as the capacity and sets it to the bytes written.
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != noErr) {
        return {};
    }
    // The list may have shrunk between the two calls.
    ids.resize(std::min<std::size_t>(ids.size(), size / sizeof(AudioObjectID)));
    return ids;
}

std::optional<AudioObjectID> CoreAudioDefaultInput::findDevice(const std::string& uid) {
    for (const AudioObjectID device : allDeviceIDs()) {
        // A device whose UID cannot be read gives an empty optional, which equals no string, so it
        // is passed over.
        if (deviceUID(device) == uid) return device;
    }
    return std::nullopt;
}

// Success means the request was accepted; Core Audio may apply it later, and the default-input
// listener tells when it has changed.
bool CoreAudioDefaultInput::setDefaultInputDevice(AudioObjectID device) {
    const auto address = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof(device), &device) ==
           noErr;
}

std::shared_ptr<DefaultInputDevices> DefaultInputDevices::system() {
    static const auto devices = std::make_shared<SystemDefaultInputDevices>();
    return devices;
}

}  // namespace vesk::app
