#pragma once
#include "AudioDeviceDescriptor.h"
#include "AudioDeviceHardware.h"
#include "DispatchQueue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::agent {

// Lists the system's audio devices and reports every change of the device list. The listener and
// onChange run on the watcher's own serial queue. Own it through a shared_ptr: the registered
// listener holds the watcher weakly, so a watcher destroyed while registered is simply not called.
class AudioDeviceWatcher : public std::enable_shared_from_this<AudioDeviceWatcher> {
public:
    using ChangeHandler = std::function<void(std::vector<AudioDeviceDescriptor>)>;
    static constexpr const char* kQueueLabel = "com.vesk.studio.devicewatch";

    AudioDeviceWatcher();
    explicit AudioDeviceWatcher(std::shared_ptr<AudioDeviceHardware> hardware,
                                std::shared_ptr<dispatch::Clock> clock = dispatch::Clock::system());
    AudioDeviceWatcher(const AudioDeviceWatcher&) = delete;
    AudioDeviceWatcher& operator=(const AudioDeviceWatcher&) = delete;

    // Called with a fresh enumeration after each change; an empty handler is none.
    void setOnChange(ChangeHandler handler);

    // Registers the device-list listener once; a failed registration is retried by the next start.
    void start();
    // Ends exactly the registration start made. The listener is kept until the next start;
    // notifications it had already queued are dropped, so once stop returns no new onChange call
    // begins (one already running finishes).
    void stop();
    bool installed() const { return installed_; }

    const std::shared_ptr<dispatch::DispatchQueue>& queue() const { return queue_; }

    // The current devices in device-id order. Holds no state; any thread.
    static std::vector<AudioDeviceDescriptor> enumerate();
    static std::vector<AudioDeviceDescriptor> enumerate(AudioDeviceHardware& hardware);

private:
    void deviceListChanged();

    const std::shared_ptr<AudioDeviceHardware> hardware_;
    const std::shared_ptr<dispatch::DispatchQueue> queue_;
    // What the HAL posts listener work to: the queue above, held weakly so that a registration
    // outliving the watcher keeps no thread alive.
    const std::shared_ptr<hal::ListenerExecutor> executor_;

    std::mutex handlerMutex_;
    ChangeHandler onChange_;

    // start and stop come from the owner's start and stop paths, one at a time.
    AudioObjectPropertyListenerBlock listenerBlock_;
    std::shared_ptr<std::atomic<bool>> listenerActive_;
    bool installed_ = false;
};

}  // namespace vesk::agent
