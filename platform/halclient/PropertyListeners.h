#pragma once
#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace vesk::hal {

// The process's property listeners. The server is asked once per distinct (object, address) and
// sends change events; each event is matched here (wildcards included) and every matching
// listener is posted to its executor. Nothing here runs user code on the calling thread.
class PropertyListeners {
public:
    struct Key {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
        AudioObjectPropertyElement element;
        auto tie() const { return std::tie(object, selector, scope, element); }
        bool operator<(const Key& o) const { return tie() < o.tie(); }
        bool operator==(const Key& o) const { return tie() == o.tie(); }
    };

    static PropertyListeners& shared();

    OSStatus addProc(const Key& key, AudioObjectPropertyListenerProc proc, void* clientData);
    OSStatus removeProc(const Key& key, AudioObjectPropertyListenerProc proc, void* clientData);
    OSStatus addBlock(const Key& key, std::shared_ptr<ListenerExecutor> executor, AudioObjectPropertyListenerBlock block);
    OSStatus removeBlock(const Key& key, const std::shared_ptr<ListenerExecutor>& executor,
                         const AudioObjectPropertyListenerBlock& block);

    // From the socket reader: posts the matching listeners.
    void dispatch(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses);
    // After a new connection to a restarted server: subscribe again, then tell the listeners of
    // the system object that the server restarted and that its device list and default input may
    // have changed.
    void resubscribeAfterReconnect();
    // Tells the listeners of the device list and the default input that both may have changed.
    void announceDeviceListChange();
    bool empty() const;

private:
    struct Registration {
        Key key;
        AudioObjectPropertyListenerProc proc = nullptr;
        void* clientData = nullptr;
        AudioObjectPropertyListenerBlock block;
        std::shared_ptr<ListenerExecutor> executor;
        std::shared_ptr<std::atomic<bool>> alive;  // cleared on removal: posted calls then do nothing
    };

    OSStatus add(Registration reg);
    template <typename Match>
    OSStatus remove(const Key& key, Match match);
    void post(const Registration& reg, AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses);
    std::shared_ptr<ListenerExecutor> defaultExecutor();

    std::mutex changeMutex_;  // orders subscribe and unsubscribe requests with the registrations
    mutable std::mutex mutex_;
    std::vector<Registration> registrations_;
    std::shared_ptr<ListenerExecutor> defaultExecutor_;
};

bool addressMatches(const AudioObjectPropertyAddress& listened, const AudioObjectPropertyAddress& changed) noexcept;

}  // namespace vesk::hal
