#pragma once
#include <CoreAudio/AudioHardware.h>

#include <memory>

namespace vesk::agent {

// The HAL calls that device enumeration and watching make, behind one seam so tests can script
// failures the audio server never produces. system() forwards to the HAL client library.
class AudioDeviceHardware {
public:
    virtual ~AudioDeviceHardware() = default;

    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         UInt32* outSize) = 0;
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32* ioSize, void* outData) = 0;
    virtual OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              std::shared_ptr<hal::ListenerExecutor> queue,
                                              AudioObjectPropertyListenerBlock block) = 0;
    virtual OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::shared_ptr<hal::ListenerExecutor> queue,
                                                 AudioObjectPropertyListenerBlock block) = 0;

    static std::shared_ptr<AudioDeviceHardware> system();
};

}  // namespace vesk::agent
