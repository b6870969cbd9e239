#pragma once
#include "AudioDeviceDescriptor.h"
#include "AudioDeviceHardware.h"
#include "DispatchQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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

    // Registers the device-list listener once. While the audio server cannot be reached the
    // registration is tried again on the watcher's queue, after 0.25 s, then twice as long each
    // time up to kMaxRetryDelay, until it holds or stop(); it is logged once when it fails and once
    // when it holds, and a registration that held late reports the devices present then.
    // Registered once, the connection itself follows the server when it restarts.
    void start();
    // Ends exactly the registration start made, and any retry. The listener is kept until the next
    // start; notifications it had already queued are dropped, so once stop returns no new onChange
    // call begins (one already running finishes).
    void stop();
    bool installed() const;

    static constexpr std::chrono::milliseconds kFirstRetryDelay{250};
    static constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

    const std::shared_ptr<dispatch::DispatchQueue>& queue() const { return queue_; }

    // The current devices in device-id order. Holds no state; any thread.
    static std::vector<AudioDeviceDescriptor> enumerate();
    static std::vector<AudioDeviceDescriptor> enumerate(AudioDeviceHardware& hardware);

private:
    void deviceListChanged();
    // Under startMutex_.
    bool registerLocked();
    void scheduleRetryLocked();
    void retry(std::uint64_t generation);

    const std::shared_ptr<AudioDeviceHardware> hardware_;
    const std::shared_ptr<dispatch::DispatchQueue> queue_;
    // What the HAL posts listener work to: the queue above, held weakly so that a registration
    // outliving the watcher keeps no thread alive.
    const std::shared_ptr<hal::ListenerExecutor> executor_;

    std::mutex handlerMutex_;
    ChangeHandler onChange_;

    // start and stop come from the owner's paths, retries from the queue: all under startMutex_.
    mutable std::mutex startMutex_;
    AudioObjectPropertyListenerBlock listenerBlock_;
    std::shared_ptr<std::atomic<bool>> listenerActive_;
    bool installed_ = false;
    std::uint64_t generation_ = 0;  // a retry of an earlier start does nothing
    bool retrying_ = false;
    std::chrono::milliseconds retryDelay_ = kFirstRetryDelay;
    int failedAttempts_ = 0;
};

}  // namespace vesk::agent
