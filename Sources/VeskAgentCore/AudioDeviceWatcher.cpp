#include "AudioDeviceWatcher.h"

#include "Log.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace vesk::agent {
namespace {

class QueueListenerExecutor final : public hal::ListenerExecutor {
public:
    explicit QueueListenerExecutor(std::weak_ptr<dispatch::DispatchQueue> queue) : queue_(std::move(queue)) {}
    void execute(std::function<void()> work) override {
        if (auto queue = queue_.lock()) queue->async(std::move(work));
    }

private:
    std::weak_ptr<dispatch::DispatchQueue> queue_;
};

constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

constexpr AudioObjectPropertyAddress kDevicesAddress = address(kAudioHardwarePropertyDevices);

// A string property as owned text; none when the call fails or gives no string.
std::optional<std::string> readString(AudioDeviceHardware& hardware, AudioObjectID device,
                                      AudioObjectPropertySelector selector) {
    CFStringRef value = nullptr;
    UInt32 size = sizeof(value);
    const auto a = address(selector);
    if (hardware.getPropertyData(device, a, &size, &value) != noErr || value == nullptr) return std::nullopt;
    std::optional<std::string> text;
    if (size == sizeof(value) && CFGetTypeID(value) == CFStringGetTypeID()) {
        if (const char* bytes = CFStringGetCStringPtr(value, kCFStringEncodingUTF8)) text = bytes;
    }
    CFRelease(value);
    return text;
}

bool hasInputStreams(AudioDeviceHardware& hardware, AudioObjectID device) {
    UInt32 size = 0;
    const auto a = address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    return hardware.getPropertyDataSize(device, a, &size) == noErr && size > 3;
}

}  // namespace

AudioDeviceWatcher::AudioDeviceWatcher() : AudioDeviceWatcher(AudioDeviceHardware::system()) {}

AudioDeviceWatcher::AudioDeviceWatcher(std::shared_ptr<AudioDeviceHardware> hardware,
                                       std::shared_ptr<dispatch::Clock> clock)
    : hardware_(std::move(hardware)),
      queue_(dispatch::DispatchQueue::makeSerial(kQueueLabel, std::move(clock))),
      executor_(std::make_shared<QueueListenerExecutor>(queue_)) {}

void AudioDeviceWatcher::setOnChange(ChangeHandler handler) {
    std::lock_guard lock(handlerMutex_);
    onChange_ = std::move(handler);
}

void AudioDeviceWatcher::start() {
    std::lock_guard lock(startMutex_);
    if (installed_) return;
    if (registerLocked()) {
        if (std::exchange(retrying_, false)) ++generation_;
        return;
    }
    if (retrying_) return;  // the pending retry goes on
    ++generation_;
    failedAttempts_ = 0;
    retryDelay_ = kFirstRetryDelay;
    scheduleRetryLocked();
}

bool AudioDeviceWatcher::installed() const {
    std::lock_guard lock(startMutex_);
    return installed_;
}

bool AudioDeviceWatcher::registerLocked() {
    listenerActive_ = std::make_shared<std::atomic<bool>>(true);
    listenerBlock_ = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [weak = weak_from_this(), active = listenerActive_](UInt32, const AudioObjectPropertyAddress*) {
            if (!active->load(std::memory_order_acquire)) return;
            if (auto self = weak.lock()) self->deviceListChanged();
        });
    installed_ = hardware_->addPropertyListenerBlock(kAudioObjectSystemObject, kDevicesAddress, executor_,
                                                     listenerBlock_) == noErr;
    return installed_;
}

void AudioDeviceWatcher::scheduleRetryLocked() {
    // One line, not one per attempt: the server may stay away for the whole session.
    if (failedAttempts_++ == 0) Log::warn("device watch: the audio server cannot be reached yet; trying again");
    retrying_ = true;
    const auto delay = retryDelay_;
    retryDelay_ = std::min(kMaxRetryDelay, retryDelay_ * 2);
    queue_->asyncAfter(delay, [weak = weak_from_this(), generation = generation_] {
        if (auto self = weak.lock()) self->retry(generation);
    });
}

void AudioDeviceWatcher::retry(std::uint64_t generation) {
    {
        std::lock_guard lock(startMutex_);
        if (generation != generation_ || !retrying_) return;
        if (!registerLocked()) {
            scheduleRetryLocked();
            return;
        }
        retrying_ = false;
        Log::info("device watch: started after " + std::to_string(failedAttempts_ + 1) + " attempts");
    }
    // No change event comes for the devices the server brought up with it.
    deviceListChanged();
}

void AudioDeviceWatcher::stop() {
    std::lock_guard lock(startMutex_);
    ++generation_;
    retrying_ = false;
    if (!installed_ || !listenerBlock_) return;
    listenerActive_->store(false, std::memory_order_release);
    hardware_->removePropertyListenerBlock(kAudioObjectSystemObject, kDevicesAddress, executor_, listenerBlock_);
    installed_ = false;
}

void AudioDeviceWatcher::deviceListChanged() {
    ChangeHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = onChange_;
    }
    if (handler) handler(enumerate(*hardware_));
}

std::vector<AudioDeviceDescriptor> AudioDeviceWatcher::enumerate() { return enumerate(*AudioDeviceHardware::system()); }

std::vector<AudioDeviceDescriptor> AudioDeviceWatcher::enumerate(AudioDeviceHardware& hardware) {
    UInt32 size = 0;
    if (hardware.getPropertyDataSize(kAudioObjectSystemObject, kDevicesAddress, &size) != noErr ||
        size < sizeof(AudioObjectID))
        return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
    UInt32 ioSize = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    if (hardware.getPropertyData(kAudioObjectSystemObject, kDevicesAddress, &ioSize, ids.data()) != noErr) return {};
    // The list may have shrunk between the two calls; only the ids actually written count.
    ids.resize(std::min<std::size_t>(ids.size(), ioSize / sizeof(AudioObjectID)));

    std::vector<AudioDeviceDescriptor> devices;
    devices.reserve(ids.size());
    for (AudioObjectID id : ids) {
        auto uid = readString(hardware, id, kAudioDevicePropertyDeviceUID);
        if (!uid) continue;
        auto name = readString(hardware, id, kAudioObjectPropertyName);
        AudioDeviceDescriptor d;
        d.name = name ? std::move(*name) : *uid;
        d.uid = std::move(*uid);
        d.isInput = hasInputStreams(hardware, id);
        devices.push_back(std::move(d));
    }
    return devices;
}

}  // namespace vesk::agent
