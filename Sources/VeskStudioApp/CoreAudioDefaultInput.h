#pragma once
#include <CoreAudio/AudioHardware.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::app {

// The system default input through the HAL client library (the audio server holds it).
// Stateless; every call is synchronous.
struct CoreAudioDefaultInput {
    // The device's UID; none when the read fails or gives no string.
    static std::optional<std::string> deviceUID(AudioObjectID device);
    // The current default input's UID; none when the read fails or no device is the default.
    static std::optional<std::string> currentDefaultInputUID();
    // Every device id in the system's order; empty when the list cannot be read.
    static std::vector<AudioObjectID> allDeviceIDs();
    // The first device whose UID is exactly `uid`.
    static std::optional<AudioObjectID> findDevice(const std::string& uid);
    // True when the audio system accepted the new default input.
    static bool setDefaultInputDevice(AudioObjectID device);
};

// What the supervisor needs of the audio devices, so it can be driven without an audio server.
class DefaultInputDevices {
public:
    virtual ~DefaultInputDevices() = default;
    virtual std::optional<AudioObjectID> findDevice(const std::string& uid) = 0;
    virtual std::optional<std::string> currentDefaultInputUID() = 0;
    virtual bool setDefaultInputDevice(AudioObjectID device) = 0;
    // From now on `changed` runs (on any thread) whenever the default input may have changed;
    // `serverRestarted` when the audio server came back, holding nothing it held for us before.
    // False when the audio system refused to tell.
    virtual bool watchDefaultInput(std::function<void(bool serverRestarted)> changed) {
        (void)changed;
        return false;
    }

    // Forwards to CoreAudioDefaultInput.
    static std::shared_ptr<DefaultInputDevices> system();
};

}  // namespace vesk::app
