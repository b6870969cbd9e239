#include "AudioDeviceHardware.h"

namespace vesk::agent {
namespace {

class SystemAudioDeviceHardware final : public AudioDeviceHardware {
public:
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 UInt32* outSize) override {
        return AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, outSize);
    }
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32* ioSize,
                             void* outData) override {
        return AudioObjectGetPropertyData(object, &address, 0, nullptr, ioSize, outData);
    }
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::shared_ptr<hal::ListenerExecutor> queue,
                                      AudioObjectPropertyListenerBlock block) override {
        return AudioObjectAddPropertyListenerBlock(object, &address, std::move(queue), std::move(block));
    }
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::shared_ptr<hal::ListenerExecutor> queue,
                                         AudioObjectPropertyListenerBlock block) override {
        return AudioObjectRemovePropertyListenerBlock(object, &address, std::move(queue), std::move(block));
    }
};

}  // namespace

std::shared_ptr<AudioDeviceHardware> AudioDeviceHardware::system() {
    static const auto instance = std::make_shared<SystemAudioDeviceHardware>();
    return instance;
}

}  // namespace vesk::agent
