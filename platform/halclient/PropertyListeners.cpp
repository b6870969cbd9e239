/*
 * Keeps the process's property listeners and passes changes to them. Registrations that share a
 * key share one subscription at the server: the first one added sends the request, and removing
 * the last one withdraws it. Changes are matched against the registrations and posted to each
 * one's executor, so listener code does not run under the locks here. changeMutex_ puts additions,
 * removals and resubscription in sequence across their server calls, while mutex_ guards the list
 * for short spells; where both are needed, changeMutex_ is taken first.
 */
#include "PropertyListeners.h"

#include "HALConnection.h"
#include "IOProcRunner.h"

#include <algorithm>

namespace vesk::hal {
namespace {

OSStatus subscribe(const PropertyListeners::Key& key, bool add) {
    // The library tells this one itself.
    if (key.selector == kAudioHardwarePropertyServiceRestarted) return noErr;
    audio::WireWriter w(add ? audio::Op::AddPropertyListener : audio::Op::RemovePropertyListener, 0);
    w.putAddress({key.object, key.selector, key.scope, key.element});
    return HALConnection::shared().call(w).status;
}

}  // namespace

// A wildcard on either side matches, but selector, scope and element must all agree. A listener
// with a wildcard scope and element 0 matches a change in any scope of element 0, but not of
// element 1.
bool addressMatches(const AudioObjectPropertyAddress& l, const AudioObjectPropertyAddress& c) noexcept {
    return (l.mSelector == kAudioObjectPropertySelectorWildcard || c.mSelector == kAudioObjectPropertySelectorWildcard ||
            l.mSelector == c.mSelector) &&
           (l.mScope == kAudioObjectPropertyScopeWildcard || c.mScope == kAudioObjectPropertyScopeWildcard ||
            l.mScope == c.mScope) &&
           (l.mElement == kAudioObjectPropertyElementWildcard || c.mElement == kAudioObjectPropertyElementWildcard ||
            l.mElement == c.mElement);
}

// Never deleted, so threads still running at process exit do not find it destroyed.
PropertyListeners& PropertyListeners::shared() {
    static PropertyListeners* instance = new PropertyListeners();
    return *instance;
}

std::shared_ptr<ListenerExecutor> PropertyListeners::defaultExecutor() {
    std::lock_guard lock(mutex_);
    if (!defaultExecutor_) defaultExecutor_ = makeThreadExecutor();
    return defaultExecutor_;
}

// changeMutex_ stays held through the request so that "first" remains true until the registration
// is stored. mutex_ is released before it, because the reply may take up to the time-out and
// dispatch needs that lock. If the server refuses, nothing is registered.
OSStatus PropertyListeners::add(Registration reg) {
    std::lock_guard change(changeMutex_);
    bool first;
    {
        std::lock_guard lock(mutex_);
        first = std::none_of(registrations_.begin(), registrations_.end(),
                             [&](const Registration& r) { return r.key == reg.key; });
    }
    if (first) {
        OSStatus status = subscribe(reg.key, true);
        if (status != noErr) return status;
    }
    reg.alive = std::make_shared<std::atomic<bool>>(true);
    {
        std::lock_guard lock(mutex_);
        registrations_.push_back(std::move(reg));
    }
    HALConnection::shared().setWantsConnection(true);
    return noErr;
}

// Takes out one registration per call, the earliest that matches, so a listener added twice must
// be removed twice.
template <typename Match>
OSStatus PropertyListeners::remove(const Key& key, Match match) {
    std::lock_guard change(changeMutex_);
    bool last;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(registrations_.begin(), registrations_.end(),
                               [&](const Registration& r) { return r.key == key && match(r); });
        if (it == registrations_.end()) return kAudioHardwareIllegalOperationError;
        // Work already queued shares this flag and will skip the listener; a call that has passed
        // the check still runs to its end.
        it->alive->store(false);
        registrations_.erase(it);
        last = std::none_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) { return r.key == key; });
    }
    // Must come after the block above, since empty() takes mutex_ itself.
    HALConnection::shared().setWantsConnection(!empty() || IOProcRunner::shared().anyStarted());
    if (last) subscribe(key, false);  // a server that has gone forgets it anyway
    return noErr;
}

OSStatus PropertyListeners::addProc(const Key& key, AudioObjectPropertyListenerProc proc, void* clientData) {
    Registration reg;
    reg.key = key;
    reg.proc = proc;
    reg.clientData = clientData;
    reg.executor = defaultExecutor();
    return add(std::move(reg));
}

OSStatus PropertyListeners::removeProc(const Key& key, AudioObjectPropertyListenerProc proc, void* clientData) {
    return remove(key, [&](const Registration& r) { return r.proc == proc && r.clientData == clientData && !r.block; });
}

OSStatus PropertyListeners::addBlock(const Key& key, std::shared_ptr<ListenerExecutor> executor,
                                     AudioObjectPropertyListenerBlock block) {
    Registration reg;
    reg.key = key;
    reg.block = std::move(block);
    reg.executor = executor ? std::move(executor) : defaultExecutor();
    return add(std::move(reg));
}

// A null executor matches the block on whichever executor it was registered with.
OSStatus PropertyListeners::removeBlock(const Key& key, const std::shared_ptr<ListenerExecutor>& executor,
                                        const AudioObjectPropertyListenerBlock& block) {
    return remove(key, [&](const Registration& r) {
        return r.block == block && (!executor || r.executor == executor);
    });
}

// The work captures copies, not the registration, which may be erased before the executor gets to
// it.
void PropertyListeners::post(const Registration& reg, AudioObjectID object,
                             std::vector<AudioObjectPropertyAddress> addresses) {
    reg.executor->execute([alive = reg.alive, proc = reg.proc, clientData = reg.clientData, block = reg.block, object,
                           addresses = std::move(addresses)] {
        if (!alive->load()) return;
        if (block)
            (*block)(static_cast<UInt32>(addresses.size()), addresses.data());
        else if (proc != nullptr)
            proc(object, static_cast<UInt32>(addresses.size()), addresses.data(), clientData);
    });
}

// One call per registration carries all its matches: if two of three changed addresses match, the
// listener gets a count of 2. mutex_ is held while posting, so an executor that ran the work
// inline would deadlock a listener that adds or removes one.
void PropertyListeners::dispatch(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses) {
    std::lock_guard lock(mutex_);
    for (const auto& reg : registrations_) {
        if (reg.key.object != object) continue;
        AudioObjectPropertyAddress listened {reg.key.selector, reg.key.scope, reg.key.element};
        std::vector<AudioObjectPropertyAddress> matching;
        for (const auto& a : addresses)
            if (addressMatches(listened, a)) matching.push_back(a);
        if (!matching.empty()) post(reg, object, std::move(matching));
    }
}

// Each distinct key is sent once: three registrations on two keys make two requests. Listeners are
// told only afterwards, so what they then read is already covered by the new subscriptions.
void PropertyListeners::resubscribeAfterReconnect() {
    std::lock_guard change(changeMutex_);
    std::vector<Key> keys;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : registrations_)
            if (std::find(keys.begin(), keys.end(), r.key) == keys.end()) keys.push_back(r.key);
    }
    for (const auto& key : keys) subscribe(key, true);
    announceDeviceListChange();
}

// Reaches only listeners on the system object. One with a wildcard selector and matching scope and
// element gets all three addresses in a single call.
void PropertyListeners::announceDeviceListChange() {
    dispatch(kAudioObjectSystemObject,
             {{kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
              {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
              {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}});
}

bool PropertyListeners::empty() const {
    std::lock_guard lock(mutex_);
    return registrations_.empty();
}

}  // namespace vesk::hal
