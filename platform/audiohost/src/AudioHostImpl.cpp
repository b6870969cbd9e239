// The host: object table, the properties it serves itself, routing of everything else to the
// simulated devices or to the drivers (object ids translated both ways), I/O clients, hog mode,
// the default input and the pending work of configuration changes.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "DriverDevice.h"
#include "DriverPlugIn.h"
#include "ExternalDevice.h"
#include "ObjectIdTable.h"
#include "SimulatedDevice.h"
#include "audiohost/AudioHost.h"

namespace vesk::audiohost {

// Tells whether a selector carries a CFStringRef, in its value or, for the UID lookup, in its
// qualifier. It stands outside the anonymous namespace below, so it has external linkage, unlike
// the helpers that follow. A selector not listed gives false.
bool isStringProperty(AudioObjectPropertySelector s) {
    switch (s) {
        case kAudioObjectPropertyName:
        case kAudioObjectPropertyManufacturer:
        case kAudioDevicePropertyDeviceUID:
        case kAudioDevicePropertyModelUID:
        case kAudioBoxPropertyBoxUID:
        case kAudioPlugInPropertyResourceBundle:
        case kAudioHardwarePropertyTranslateUIDToDevice:  // its qualifier
            return true;
    }
    return false;
}

namespace {

// Selectors whose values are object ids and so cross between the drivers' id spaces and ours.
bool isObjectIdProperty(AudioObjectPropertySelector s) {
    // getPropertyData and setLocked use this list to decide whether to rewrite a driver's payload
    // as an array of ids. A selector listed here must therefore carry nothing but AudioObjectIDs,
    // or its bytes would be altered; an id-valued selector left out would pass between the id
    // spaces untranslated.
    switch (s) {
        case kAudioObjectPropertyOwner:
        case kAudioObjectPropertyOwnedObjects:
        case kAudioObjectPropertyControlList:
        case kAudioPlugInPropertyBoxList:
        case kAudioPlugInPropertyDeviceList:
        case kAudioPlugInPropertyTranslateUIDToDevice:
        case kAudioBoxPropertyDeviceList:
        case kAudioDevicePropertyRelatedDevices:
        case kAudioDevicePropertyStreams:
            return true;
    }
    return false;
}

// Device properties the host serves for every device, the drivers' included.
bool isHostDeviceProperty(AudioObjectPropertySelector s) {
    // The property methods test this before they look at the object's kind, so a driver is not
    // asked about these four selectors on its devices. Scope and element are ignored here; stream
    // configuration looks at the scope later, in hostDeviceValue.
    return s == kAudioDevicePropertyBufferFrameSize || s == kAudioDevicePropertyBufferFrameSizeRange ||
           s == kAudioDevicePropertyHogMode || s == kAudioDevicePropertyStreamConfiguration;
}

using Addresses = std::vector<AudioObjectPropertyAddress>;

// Builds the address used in the change notices: global scope, main element.
AudioObjectPropertyAddress global(AudioObjectPropertySelector s) {
    return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The qualifier points to a CFStringRef, not to characters, so the reference is copied out first
// and its type checked before it is read as a string. Failure is told by `ok`, not by an empty
// result, because an empty string can also be a valid one.
std::string stringFromQualifier(UInt32 size, const void* qualifier, bool& ok) {
    ok = false;
    if (qualifier == nullptr || size < sizeof(CFStringRef)) return {};
    CFStringRef s = nullptr;
    std::memcpy(&s, qualifier, sizeof s);
    if (s == nullptr || CFGetTypeID(s) != CFStringGetTypeID()) return {};
    const char* text = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    ok = text != nullptr;
    return ok ? std::string(text) : std::string();
}

// Two locks divide the state. mutex_ guards the object tables, devices, clients, default input and
// outbox; pendingMutex_ guards just the two queues that drivers fill. Public methods take mutex_
// themselves, so private helpers run with it held and must not call them. Changes are collected in
// the outbox by notify and delivered by flush after the lock is released.
class AudioHostImpl final : public AudioHost {
public:
    // Members are initialised in declaration order, so options_ has taken over the argument before
    // clock_ and ids_ read from it. The clock pointer is dereferenced here, which is why create
    // checks it for null first.
    explicit AudioHostImpl(HostOptions options)
        : options_(std::move(options)),
          clock_(*options_.clock),
          ids_(options_.stateFolder.empty() ? std::filesystem::path()
                                            : options_.stateFolder / ObjectIdTable::kFileName) {}

    // Stops the hardware of running devices while the plug-ins they call into are still loaded;
    // the members are destroyed after this body. The gate is parked first so that no cycle is in
    // progress when the hardware stops. No notices go out.
    ~AudioHostImpl() override {
        std::lock_guard lock(mutex_);
        for (auto& d : devices_) {
            if (!d->isRunning()) continue;
            ParkGuard park(d->gate);
            d->stopHardware();
        }
    }

    // Called once by create, before the host is handed out, so it takes no lock. A bad simulated
    // device fails the whole build with a reason in `error`, while a plug-in that does not load is
    // recorded and skipped. The default input comes last because it picks from the finished device
    // list.
    bool build(std::string& error) {
        const HostConfig config = options_.config ? *options_.config : HostConfig::defaults();
        for (const auto& c : config.devices) {
            // Both limits are allowed: 64 and 4096 pass, 63 and 4097 fail. The check is made here
            // as well because a configuration can come in through the options as a ready-made
            // struct.
            if (c.bufferFrameSize < kMinBufferFrameSize || c.bufferFrameSize > kMaxBufferFrameSize) {
                error = c.uid + ": buffer size must be 64..4096";
                return false;
            }
            std::unique_ptr<SignalSource> source;
            // A sink keeps a null source; a microphone without a usable one ends the build, with
            // the reason left in `error` by SignalSource::create.
            const bool mic = c.kind == SimulatedDeviceConfig::Kind::Microphone;
            if (mic) {
                source = SignalSource::create(c.source, c.channels, error);
                if (!source) return false;
            }
            // Ids are looked up by UID, and the stream's key is the UID with a suffix: a
            // microphone "mic1" uses "mic1" and "mic1#input", a sink "out1" uses "out1" and
            // "out1#output". Changing the suffixes would change the keys the id table is asked
            // for.
            const AudioObjectID id = ids_.idFor(c.uid);
            const AudioObjectID stream = ids_.idFor(c.uid + (mic ? "#input" : "#output"));
            auto device = std::make_unique<SimulatedDevice>(id, stream, c, std::move(source));
            // The raw pointers are stored before the unique_ptr is moved into devices_. The device
            // itself does not move on the heap, so they stay valid for as long as devices_ owns
            // it.
            objects_[id] = {ObjectRef::Kind::SimDevice, device.get(), nullptr, 0};
            objects_[stream] = {ObjectRef::Kind::SimStream, device.get(), nullptr, 0};
            devices_.push_back(std::move(device));
        }
        if (!options_.pluginFolder.empty()) {
            for (const auto& bundle : findPlugInBundles(options_.pluginFolder)) {
                std::string why;
                DriverPlugIn::Callbacks callbacks;
                // Both callbacks just queue. A driver may call them from inside a call the host is
                // making with mutex_ held, so handling the request on the spot would try to lock
                // mutex_ twice. They capture `this`, so the host must stay at one address; create
                // builds it on the heap.
                callbacks.configurationChange = [this](DriverPlugIn& p, AudioObjectID device, UInt64 action,
                                                       void* info) { queueChange(p, device, action, info); };
                callbacks.propertiesChanged = [this](DriverPlugIn& p, AudioObjectID object, Addresses a) {
                    queueNotice(p, object, std::move(a));
                };
                auto plugIn = DriverPlugIn::load(bundle, std::move(callbacks), why);
                if (!plugIn) {
                    // One broken bundle does not keep the others or the simulated devices away.
                    loadErrors_.push_back(why);
                    continue;
                }
                // Publishing needs the loaded plug-in, and the devices keep a reference to it.
                // Moving the unique_ptr into plugIns_ afterwards leaves the plug-in object where
                // it is, so those references hold.
                publishDriverObjects(*plugIn, config.driverBufferFrameSize);
                plugIns_.push_back(std::move(plugIn));
            }
        }
        chooseInitialDefaultInput(config);
        return true;
    }

    // ---------------------------------------------------------------- properties

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
        // A property exists if its size can be obtained. No qualifier is passed, so a driver that
        // insists on one for a selector will appear not to have it.
        UInt32 size = 0;
        return getPropertyDataSize(object, address, 0, nullptr, size) == kAudioHardwareNoError;
    }

    // `settable` is cleared before any return, so a failed call leaves it false. On the system
    // object only the default input can be set, among the host's own device properties only hog
    // mode, and on simulated objects only the device's nominal rate. Driver objects answer for
    // themselves.
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& a, bool& settable) override {
        std::lock_guard lock(mutex_);
        settable = false;
        if (object == kAudioObjectSystemObject) {
            UInt32 size;
            if (systemValueSize(a, size) != kAudioHardwareNoError) return kAudioHardwareUnknownPropertyError;
            settable = a.mSelector == kAudioHardwarePropertyDefaultInputDevice;
            return kAudioHardwareNoError;
        }
        const ObjectRef* ref = find(object);
        if (ref == nullptr) return kAudioHardwareBadObjectError;
        if (isDevice(*ref) && isHostDeviceProperty(a.mSelector)) {
            settable = a.mSelector == kAudioDevicePropertyHogMode;
            return kAudioHardwareNoError;
        }
        if (ref->kind == ObjectRef::Kind::DriverObject) {
            Boolean flag = false;
            const OSStatus s = ref->plugIn->driver().IsPropertySettable(ref->plugIn->ref(), ref->driverId, 0, &a, &flag);
            settable = flag;
            return s;
        }
        // The value is built just to learn whether the property exists, which keeps an unknown
        // property apart from one that is known but read-only.
        if (!simulatedValue(*ref, a)) return kAudioHardwareUnknownPropertyError;
        settable = ref->kind == ObjectRef::Kind::SimDevice && a.mSelector == kAudioDevicePropertyNominalSampleRate;
        return kAudioHardwareNoError;
    }

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                                 const void* qualifier, UInt32& size) override {
        std::lock_guard lock(mutex_);
        if (object == kAudioObjectSystemObject) return systemValueSize(a, size);
        const ObjectRef* ref = find(object);
        if (ref == nullptr) return kAudioHardwareBadObjectError;
        if (isDevice(*ref) && isHostDeviceProperty(a.mSelector)) {
            // Sizes of host and simulated properties are found by building the value and measuring
            // it, so the size and the data come from the same code and cannot disagree for the
            // same state.
            size = hostDeviceValue(*ref->device, a).size();
            return kAudioHardwareNoError;
        }
        if (ref->kind == ObjectRef::Kind::DriverObject)
            return ref->plugIn->driver().GetPropertyDataSize(ref->plugIn->ref(), ref->driverId, 0, &a, qualifierSize,
                                                             qualifier, &size);
        auto v = simulatedValue(*ref, a);
        if (!v) return kAudioHardwareUnknownPropertyError;
        size = v->size();
        return kAudioHardwareNoError;
    }

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                             const void* qualifier, UInt32 inSize, UInt32& outSize, void* data) override {
        // A null buffer is accepted with a size of 0 and refused with any larger size. Past this
        // line, null data therefore implies inSize is 0.
        if (data == nullptr && inSize > 0) return kAudioHardwareBadObjectError;
        std::lock_guard lock(mutex_);
        // Cleared at the start so that an early error reports no bytes.
        outSize = 0;
        if (object == kAudioObjectSystemObject) {
            auto v = systemValue(a, qualifierSize, qualifier);
            if (!v) return kAudioHardwareUnknownPropertyError;
            return v->write(inSize, outSize, data);
        }
        const ObjectRef* ref = find(object);
        if (ref == nullptr) return kAudioHardwareBadObjectError;
        if (isDevice(*ref) && isHostDeviceProperty(a.mSelector))
            return hostDeviceValue(*ref->device, a).write(inSize, outSize, data);
        if (ref->kind == ObjectRef::Kind::DriverObject) {
            // Gives the driver a non-null address even when the caller passed null. That happens
            // only with inSize 0, so a driver that respects the size writes nothing to it.
            unsigned char scratch[8];
            void* out = data != nullptr ? data : scratch;
            const OSStatus s = ref->plugIn->driver().GetPropertyData(ref->plugIn->ref(), ref->driverId, 0, &a,
                                                                     qualifierSize, qualifier, inSize, &outSize, out);
            // The driver filled the caller's buffer with ids from its own space; they are
            // rewritten in place. With outSize 12 the loop handles offsets 0, 4 and 8, and a tail
            // shorter than an id is left alone. toHost may add entries to objects_ here, but a
            // std::map does not move its nodes, so `ref` stays valid. memcpy is used because the
            // buffer need not be aligned.
            if (s == kAudioHardwareNoError && isObjectIdProperty(a.mSelector)) {
                for (UInt32 i = 0; i + sizeof(AudioObjectID) <= outSize; i += sizeof(AudioObjectID)) {
                    AudioObjectID id;
                    std::memcpy(&id, static_cast<unsigned char*>(out) + i, sizeof id);
                    id = toHost(*ref->plugIn, id);
                    std::memcpy(static_cast<unsigned char*>(out) + i, &id, sizeof id);
                }
            }
            return s;
        }
        auto v = simulatedValue(*ref, a);
        if (!v) return kAudioHardwareUnknownPropertyError;
        return v->write(inSize, outSize, data);
    }

    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                             const void* qualifier, UInt32 size, const void* data, const ClientContext& who) override {
        if (data == nullptr) return kAudioHardwareBadObjectError;
        OSStatus status;
        {
            // The lock is released before flush, because flush takes mutex_ again and a std::mutex
            // cannot be locked twice by one thread. Notices go out even when the set failed, if
            // some were queued earlier.
            std::unique_lock lock(mutex_);
            status = setLocked(object, a, qualifierSize, qualifier, size, data, who);
            lock.unlock();
            flush();
        }
        // What the set asked of a driver or a device is carried out now, after the call that asked.
        runPendingWork();
        return status;
    }

    // ---------------------------------------------------------------- I/O clients

    OSStatus createIOClient(AudioObjectID device, IOClient* client, const ClientContext& who,
                            IOClientID& id) override {
        // Registers the client without starting it. The host keeps the raw pointer and does not
        // own the client, so the client must live until it is destroyed here or its connection
        // closes. The device is stored by id, which lets the entry outlast an unplug.
        std::lock_guard lock(mutex_);
        HostDevice* d = presentDevice(device);
        if (d == nullptr || client == nullptr) return kAudioHardwareBadDeviceError;
        auto entry = std::make_unique<ClientEntry>();
        entry->id = id = nextClient_++;
        entry->client = client;
        entry->owner = who;
        entry->device = device;
        clients_[id] = std::move(entry);
        return kAudioHardwareNoError;
    }

    // The first client to start on a device also starts its hardware; later ones just join the
    // running list. Starting an already started client succeeds without effect, and that is tested
    // before hog mode, so it still succeeds after another process has hogged the device.
    OSStatus startIOClient(IOClientID id, const ClientContext& who) override {
        OSStatus status = kAudioHardwareNoError;
        {
            std::unique_lock lock(mutex_);
            auto it = clients_.find(id);
            if (it == clients_.end()) return kAudioHardwareBadObjectError;
            ClientEntry& e = *it->second;
            HostDevice* d = presentDevice(e.device);
            if (d == nullptr) return kAudioHardwareBadDeviceError;
            if (e.started) return kAudioHardwareNoError;
            // With the device hogged by process 42, a start from process 7 is refused and one from
            // 42 goes on. -1 means nobody hogs it. The test is by process, so another connection
            // of the same process may start too.
            if (d->hogPid != -1 && d->hogPid != who.pid) return kAudioDevicePermissionsError;
            const bool wasRunning = d->isRunning();
            {
                // No cycle may run while the running list changes, since cycles call the clients
                // on it. The hardware is started before the client is added, so a failed start
                // leaves the list and e.started as they were.
                ParkGuard park(d->gate);
                if (!wasRunning) status = d->startHardware(clock_.now());
                if (status == kAudioHardwareNoError) {
                    d->addRunning(&e);
                    e.started = true;
                }
            }
            if (status == kAudioHardwareNoError) {
                // Done after the gate is released, so that the woken thread does not find it still
                // parked. The running notice is sent only for the change from no clients to one.
                wake(*d);
                if (!wasRunning) notify(d->id(), {global(kAudioDevicePropertyDeviceIsRunning)});
            }
        }
        flush();
        return status;
    }

    OSStatus stopIOClient(IOClientID id) override {
        // Stopping parks the device's gate, which a cycle cannot wait for from within itself. A
        // call made from inside ioCycle is refused here, before any lock is taken.
        if (HostDevice::insideCycle()) return kAudioHardwareIllegalOperationError;
        {
            std::lock_guard lock(mutex_);
            auto it = clients_.find(id);
            if (it == clients_.end()) return kAudioHardwareBadObjectError;
            stopLocked(*it->second);
        }
        flush();
        return kAudioHardwareNoError;
    }

    OSStatus destroyIOClient(IOClientID id) override {
        if (HostDevice::insideCycle()) return kAudioHardwareIllegalOperationError;
        {
            std::lock_guard lock(mutex_);
            auto it = clients_.find(id);
            if (it == clients_.end()) return kAudioHardwareBadObjectError;
            // The device's running list points at this entry, so the client has to be off the list
            // before the entry is freed.
            stopLocked(*it->second);
            clients_.erase(it);
        }
        flush();
        return kAudioHardwareNoError;
    }

    void connectionClosed(UInt64 connection) override {
        {
            std::lock_guard lock(mutex_);
            for (auto it = clients_.begin(); it != clients_.end();) {
                // Stops and removes what the connection left behind, with the same
                // stop-before-erase order as destroyIOClient. erase returns the next iterator, so
                // the loop advances itself only when it keeps an entry.
                if (it->second->owner.connection == connection) {
                    stopLocked(*it->second);
                    it = clients_.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& d : devices_) {
                // Hog mode is given up by connection, not by process: if a process has two
                // connections, closing the one that did not take the device leaves it hogged.
                if (d->hogPid != -1 && d->hogConnection == connection) {
                    d->hogPid = -1;
                    d->hogConnection = 0;
                    notify(d->id(), {global(kAudioDevicePropertyHogMode)});
                }
            }
        }
        flush();
    }

    // ---------------------------------------------------------------- cycles and pending work

    DeviceCycle* deviceCycle(AudioObjectID device) override {
        std::lock_guard lock(mutex_);
        // Absent devices are returned as well. The pointer stays good after the lock is released
        // because devices are not erased from devices_ while the host lives; unplugging just
        // clears `present`.
        HostDevice* d = deviceById(device);
        return d;
    }

    UInt32 runDueCycles() override {
        // The pointers are copied under the lock and the cycles run without it, so clients are not
        // called with mutex_ held. A device added after the copy has its turn on the next call.
        // The clock is read anew for each device, since the cycles before it take time.
        std::vector<HostDevice*> all;
        {
            std::lock_guard lock(mutex_);
            for (auto& d : devices_) all.push_back(d.get());
        }
        UInt32 n = 0;
        for (HostDevice* d : all) n += d->runDueCycles(clock_.now()).cyclesRun;
        return n;
    }

    void runPendingWork() override {
        std::vector<PendingChange> changes;
        std::vector<PendingNotice> notices;
        {
            // The queues are emptied by swapping and the lock dropped at once. A driver that asks
            // for another change while this one is carried out can then lock pendingMutex_, and
            // its request lands in the fresh queue for the next run.
            std::lock_guard lock(pendingMutex_);
            changes.swap(pendingChanges_);
            notices.swap(pendingNotices_);
        }
        {
            std::lock_guard lock(mutex_);
            for (const auto& c : changes) {
                // The change names the device in the driver's own id space. One for a device that
                // was not published is dropped.
                DriverDevice* d = driverDevice(*c.plugIn, c.device);
                if (d == nullptr) continue;
                {
                    // The driver may rebuild its state (its ring, its clock): no cycle runs meanwhile.
                    ParkGuard park(d->gate);
                    d->performConfigurationChange(c.action, c.info);
                }
                // The device is woken and a rate notice queued after each change, whatever the
                // driver did, because the host does not compare the rate before and after.
                wake(*d);
                notify(d->id(), {global(kAudioDevicePropertyNominalSampleRate)});
            }
            for (const auto& n : notices) {
                // A driver may report an object it has not named before; toHost then gives it an
                // id, so the notice still goes out. Only the unknown object is dropped.
                const AudioObjectID id = toHost(*n.plugIn, n.object);
                if (id != kAudioObjectUnknown) notify(id, n.addresses);
            }
            const UInt64 now = clock_.now();
            for (auto& d : devices_) {
                if (!d->isSimulated()) continue;
                auto& sim = static_cast<SimulatedDevice&>(*d);
                // A rate change is applied once its deadline is reached: with a deadline of 1000
                // it waits at 999 and is carried out at 1000.
                if (!sim.pendingRateDue() || *sim.pendingRateDue() > now) continue;
                bool changed;
                {
                    ParkGuard park(sim.gate);
                    changed = sim.applyPendingRate(now);
                }
                // Clients hear of the new rate here and not when it was requested, so a client
                // that reads the property on this notice finds the new value.
                if (changed) {
                    wake(sim);
                    notify(sim.id(), {global(kAudioDevicePropertyNominalSampleRate)});
                }
            }
        }
        flush();
    }

    std::optional<UInt64> nextPendingWorkHostTime() override {
        {
            // This lock is released before mutex_ is taken below. Driver callbacks can lock
            // pendingMutex_ while the calling thread holds mutex_, so holding the two in the
            // opposite order could deadlock.
            std::lock_guard lock(pendingMutex_);
            if (!pendingChanges_.empty() || !pendingNotices_.empty()) return clock_.now();
        }
        std::lock_guard lock(mutex_);
        std::optional<UInt64> next;
        for (auto& d : devices_) {
            if (!d->isSimulated()) continue;
            // Keeps the earliest deadline: 900 and then 700 gives 700. With no rate change pending
            // the result stays empty, meaning there is nothing to wait for.
            if (auto due = static_cast<SimulatedDevice&>(*d).pendingRateDue()) next = next ? std::min(*next, *due) : *due;
        }
        return next;
    }

    // ---------------------------------------------------------------- hot-plug

    bool unplugDevice(const std::string& uid) override {
        {
            std::lock_guard lock(mutex_);
            HostDevice* d = deviceByUID(uid);
            // Plug-in and external devices are refused, as is a device that is already absent. The
            // device object and its ids are kept for replugDevice.
            if (d == nullptr || !d->isSimulated() || d->isExternal() || !d->present) return false;
            removeLocked(*d);
        }
        flush();
        return true;
    }

    // Shared by unplug, detach and a failed external rate change; the caller holds mutex_ and
    // flushes later. The device's clients are stopped but stay registered, so they can be started
    // again once the device is back, without being created anew.
    void removeLocked(HostDevice& device) {
        HostDevice* d = &device;
        for (auto& [id, e] : clients_)
            if (e->device == d->id()) stopLocked(*e);
        // Cleared before the fallback is chosen below, because the fallback search takes present
        // devices only; otherwise the device being removed could be picked as the new default
        // input.
        d->present = false;
        d->hogPid = -1;
        d->hogConnection = 0;
        notify(kAudioObjectSystemObject, {global(kAudioHardwarePropertyDevices)});
        notify(d->id(), {global(kAudioDevicePropertyDeviceIsAlive)});
        if (defaultInput_ == d->id()) {
            defaultInput_ = fallbackDefaultInput();
            notify(kAudioObjectSystemObject, {global(kAudioHardwarePropertyDefaultInputDevice)});
        }
    }

    bool replugDevice(const std::string& uid) override {
        {
            std::lock_guard lock(mutex_);
            HostDevice* d = deviceByUID(uid);
            // A device that comes back keeps its old id. Its clients are not restarted, and it
            // becomes the default input only if there is none, so a default chosen in the meantime
            // stays.
            if (d == nullptr || d->isExternal() || d->present) return false;
            d->present = true;
            notify(kAudioObjectSystemObject, {global(kAudioHardwarePropertyDevices)});
            if (defaultInput_ == kAudioObjectUnknown && d->inputChannels() > 0) {
                defaultInput_ = d->id();
                notify(kAudioObjectSystemObject, {global(kAudioHardwarePropertyDefaultInputDevice)});
            }
        }
        flush();
        return true;
    }

    // ---------------------------------------------------------------- external devices

    ExternalInput* attachExternalInput(const SimulatedDeviceConfig& description,
                                       ExternalInputControl* control) override {
        // The rate test is written as a negated comparison so that NaN is refused along with zero
        // and negative rates. Channels must be 1 to 32. Nothing has changed yet when null is
        // returned here.
        if (description.uid.empty() || description.channels == 0 || description.channels > 32 ||
            description.bufferFrameSize < kMinBufferFrameSize || description.bufferFrameSize > kMaxBufferFrameSize ||
            !(description.nominalSampleRate > 0.0) || control == nullptr)
            return nullptr;
        SimulatedDeviceConfig c = description;
        c.kind = SimulatedDeviceConfig::Kind::Microphone;
        // The device offers exactly the rate its sound system gave, as a range with equal ends:
        // 48000 becomes 48000 to 48000. A missing name falls back to the UID, and a missing model
        // UID then to the name, so the order of these lines matters.
        c.sampleRateRanges = {{c.nominalSampleRate, c.nominalSampleRate}};
        if (c.name.empty()) c.name = c.uid;
        if (c.modelUID.empty()) c.modelUID = c.name;
        ExternalDevice* device = nullptr;
        {
            std::lock_guard lock(mutex_);
            // A UID seen before brings back the same device object under the same ids, provided it
            // is external and detached. A UID in use by a simulated, plug-in or still attached
            // device is refused, which keeps UIDs unique for deviceByUID.
            if (HostDevice* known = deviceByUID(c.uid)) {
                if (!known->isExternal() || known->present) return nullptr;
                device = static_cast<ExternalDevice*>(known);
                // Absent devices have no running clients: nothing cycles while it changes.
                device->reattach(c, control);
                device->present = true;
            } else {
                const AudioObjectID id = ids_.idFor(c.uid);
                const AudioObjectID stream = ids_.idFor(c.uid + "#input");
                auto fresh = std::make_unique<ExternalDevice>(id, stream, c, control);
                device = fresh.get();
                // External devices are entered under the simulated kinds, so property reads and
                // writes for them take the same path through simulatedValue and setLocked.
                objects_[id] = {ObjectRef::Kind::SimDevice, device, nullptr, 0};
                objects_[stream] = {ObjectRef::Kind::SimStream, device, nullptr, 0};
                devices_.push_back(std::move(fresh));
            }
            notify(kAudioObjectSystemObject, {global(kAudioHardwarePropertyDevices)});
            if (defaultInput_ == kAudioObjectUnknown) {
                defaultInput_ = device->id();
                notify(kAudioObjectSystemObject, {global(kAudioHardwarePropertyDefaultInputDevice)});
            } else if (options_.initialDefaultInputUID && *options_.initialDefaultInputUID == c.uid &&
                       defaultInput_ != device->id() && !defaultChosenSince_) {
                // The remembered default input is a device that appears only once its sound system
                // has told about it.
                defaultInput_ = device->id();
                notify(kAudioObjectSystemObject, {global(kAudioHardwarePropertyDefaultInputDevice)});
            }
        }
        flush();
        return device;
    }

    bool detachExternalInput(const std::string& uid) override {
        {
            std::lock_guard lock(mutex_);
            HostDevice* d = deviceByUID(uid);
            if (d == nullptr || !d->isExternal() || !d->present) return false;
            // Clients are stopped first, while the control is still attached, because stopping the
            // last one stops the hardware; after that the device lets go of its control.
            removeLocked(*d);
            static_cast<ExternalDevice*>(d)->detach();
        }
        flush();
        return true;
    }

    bool changeExternalInputRate(const std::string& uid, Float64 rate) override {
        if (!(rate > 0.0)) return false;
        {
            std::lock_guard lock(mutex_);
            HostDevice* d = deviceByUID(uid);
            // A rate equal to the current one returns false, like an unknown or absent device, so
            // false means that nothing was changed.
            if (d == nullptr || !d->isExternal() || !d->present || d->nominalRate() == rate) return false;
            auto& device = static_cast<ExternalDevice&>(*d);
            const bool running = device.isRunning();
            bool restarted = true;
            {
                // Stop, change and restart happen under one parking of the gate, so no cycle sees
                // a half-changed device. The running list is not touched, so on success the
                // clients go on at the new rate without a new start.
                ParkGuard park(device.gate);
                if (running) device.stopHardware();
                device.changeRate(rate);
                if (running) restarted = device.startHardware(clock_.now()) == kAudioHardwareNoError;
            }
            if (!restarted) {
                // The capture cannot be opened at the new rate: its clients end as on an unplug.
                removeLocked(device);
                device.detach();
            }
            wake(device);
            notify(device.id(), {global(kAudioDevicePropertyNominalSampleRate),
                                 global(kAudioDevicePropertyAvailableNominalSampleRates)});
        }
        flush();
        return true;
    }

    // ---------------------------------------------------------------- introspection

    std::vector<AudioObjectID> deviceIDs() override {
        std::lock_guard lock(mutex_);
        return presentDeviceIds();
    }

    bool isPlugInDevice(AudioObjectID device) override {
        std::lock_guard lock(mutex_);
        HostDevice* d = deviceById(device);
        return d != nullptr && !d->isSimulated();
    }

    AudioObjectID deviceForUID(const std::string& uid) override {
        std::lock_guard lock(mutex_);
        HostDevice* d = deviceByUID(uid);
        return d != nullptr && d->present ? d->id() : AudioObjectID(kAudioObjectUnknown);
    }

    std::optional<DeviceCounters> deviceCounters(AudioObjectID device) override {
        std::lock_guard lock(mutex_);
        HostDevice* d = deviceById(device);
        return d ? std::optional(d->counters()) : std::nullopt;
    }

    std::optional<SinkCounters> sinkCounters(AudioObjectID device) override {
        std::lock_guard lock(mutex_);
        HostDevice* d = deviceById(device);
        // Counters exist just for simulated devices with output; microphones and plug-in devices
        // give nothing.
        if (d == nullptr || !d->isSimulated() || d->outputChannels() == 0) return std::nullopt;
        return static_cast<SimulatedDevice*>(d)->sinkCounters();
    }

    UInt64 timelineEpoch(AudioObjectID device) override {
        std::lock_guard lock(mutex_);
        HostDevice* d = deviceById(device);
        return d ? d->epoch() : 0;
    }

    UInt32 bufferFrameSize(AudioObjectID device) override {
        std::lock_guard lock(mutex_);
        HostDevice* d = deviceById(device);
        return d ? d->bufferFrameSize() : 0;
    }

    std::vector<std::string> plugInLoadErrors() override {
        std::lock_guard lock(mutex_);
        return loadErrors_;
    }

private:
    // Where an id leads. Simulated kinds have a device and no plug-in. Driver objects have a
    // plug-in and the driver's own id, and a device only if they are one: for boxes, streams and
    // other driver objects it is null, which is how isDevice tells them apart.
    struct ObjectRef {
        enum class Kind { SimDevice, SimStream, DriverObject };
        Kind kind;
        HostDevice* device;      // simulated objects, and driver devices
        DriverPlugIn* plugIn;    // driver objects
        AudioObjectID driverId;  // driver objects
    };
    // A change a driver asked for, held until runPendingWork. The device id is in the driver's
    // space; action and info are not interpreted and go back to the driver as they came.
    struct PendingChange {
        DriverPlugIn* plugIn;
        AudioObjectID device;
        UInt64 action;
        void* info;
    };
    // A driver's report of changed properties. The object id stays in the driver's space and is
    // translated when the notice is handled, because translation needs mutex_.
    struct PendingNotice {
        DriverPlugIn* plugIn;
        AudioObjectID object;
        Addresses addresses;
    };

    // ---- building

    void publishDriverObjects(DriverPlugIn& p, UInt32 bufferFrames) {
        // Gives the plug-in object itself an id first. Boxes, devices and streams follow, so they
        // have host ids before any client asks.
        toHost(p, kAudioObjectPlugInObject);
        std::vector<AudioObjectID> boxes, devices;
        p.getIds(kAudioObjectPlugInObject, kAudioPlugInPropertyBoxList, boxes);
        for (AudioObjectID b : boxes) {
            std::string uid;
            // A box without a readable UID is still published; the empty key makes
            // registerDriverObject fall back to the plug-in's name and the driver's id.
            registerDriverObject(p, b, p.getString(b, kAudioBoxPropertyBoxUID, uid) == kAudioHardwareNoError && !uid.empty()
                                           ? uid
                                           : std::string());
        }
        p.getIds(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList, devices);
        for (AudioObjectID driverDevice : devices) {
            std::string uid;
            // A device without a UID is left out, unlike a box, since clients look devices up by
            // UID and its host id is keyed on it.
            if (p.getString(driverDevice, kAudioDevicePropertyDeviceUID, uid) != kAudioHardwareNoError || uid.empty())
                continue;
            const AudioObjectID id = registerDriverObject(p, driverDevice, uid);
            auto device = std::make_unique<DriverDevice>(id, uid, bufferFrames, p, driverDevice);
            // Set after registerDriverObject, which writes the entry with a null device. From here
            // on isDevice holds for this id and the host serves its buffer size, hog mode and
            // stream configuration.
            objects_[id].device = device.get();
            std::vector<AudioObjectID> streams;
            p.getIds(driverDevice, kAudioDevicePropertyStreams, streams);
            for (AudioObjectID s : streams) toHost(p, s);
            devices_.push_back(std::move(device));
        }
    }

    AudioObjectID registerDriverObject(DriverPlugIn& p, AudioObjectID driverId, const std::string& key) {
        // Objects without a UID are keyed by plug-in name and driver id: object 3 of a plug-in
        // named "Foo" becomes "Foo#3". Both maps are filled together, since toHost reads one and
        // toDriver and find the other.
        const AudioObjectID id = ids_.idFor(key.empty() ? p.name() + "#" + std::to_string(driverId) : key);
        objects_[id] = {ObjectRef::Kind::DriverObject, nullptr, &p, driverId};
        driverToHost_[{&p, driverId}] = id;
        return id;
    }

    // A driver's id in ours; objects the driver names for the first time get an id on the spot.
    AudioObjectID toHost(DriverPlugIn& p, AudioObjectID driverId) {
        if (driverId == kAudioObjectUnknown) return kAudioObjectUnknown;
        auto it = driverToHost_.find({&p, driverId});
        if (it != driverToHost_.end()) return it->second;
        return registerDriverObject(p, driverId, {});
    }

    // Ours in a driver's id space: 0 for ids that are not that driver's.
    AudioObjectID toDriver(DriverPlugIn& p, AudioObjectID hostId) const {
        // Simulated objects have a null plug-in and so never match. An id of another driver gives
        // 0 as well, so a driver does not receive a number that means something else in its own
        // space.
        auto it = objects_.find(hostId);
        if (it == objects_.end() || it->second.plugIn != &p) return kAudioObjectUnknown;
        return it->second.driverId;
    }

    void chooseInitialDefaultInput(const HostConfig& config) {
        // The remembered device goes first, then the configured one, then the fallback. A UID that
        // names no present device with input is passed over. defaultChosenSince_ stays false, so a
        // remembered external device that attaches later can still take over.
        for (const std::optional<std::string>& uid : {options_.initialDefaultInputUID, config.defaultInputUID}) {
            if (!uid) continue;
            HostDevice* d = deviceByUID(*uid);
            if (d != nullptr && d->present && d->inputChannels() > 0) {
                defaultInput_ = d->id();
                return;
            }
        }
        defaultInput_ = fallbackDefaultInput();
    }

    // The first simulated microphone, else the first device with input, else none.
    AudioObjectID fallbackDefaultInput() const {
        // With a plug-in input listed first and a simulated microphone second, pass 0 skips the
        // plug-in device and returns the microphone. Pass 1 takes any present input, external and
        // plug-in devices included, in list order.
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& d : devices_)
                if (d->present && d->inputChannels() > 0 && (pass == 1 || (d->isSimulated() && !d->isExternal())))
                    return d->id();
        return kAudioObjectUnknown;
    }

    // ---- lookups (host lock held)

    const ObjectRef* find(AudioObjectID id) const {
        auto it = objects_.find(id);
        if (it == objects_.end()) return nullptr;
        const ObjectRef& ref = it->second;
        // Entries of unplugged devices stay in the table so that their ids survive; hiding them
        // here makes property calls fail with a bad object error until the device returns.
        if (ref.device != nullptr && !ref.device->present) return nullptr;
        if (ref.kind == ObjectRef::Kind::SimStream && !ref.device->present) return nullptr;
        return &ref;
    }

    static bool isDevice(const ObjectRef& ref) {
        return ref.device != nullptr && ref.kind != ObjectRef::Kind::SimStream;
    }

    HostDevice* deviceById(AudioObjectID id) const {
        // Finds absent devices too, which stopLocked relies on. Callers that must not reach an
        // unplugged device use presentDevice.
        for (const auto& d : devices_)
            if (d->id() == id) return d.get();
        return nullptr;
    }

    HostDevice* presentDevice(AudioObjectID id) const {
        HostDevice* d = deviceById(id);
        return d != nullptr && d->present ? d : nullptr;
    }

    HostDevice* deviceByUID(const std::string& uid) const {
        for (const auto& d : devices_)
            if (d->uid() == uid) return d.get();
        return nullptr;
    }

    DriverDevice* driverDevice(DriverPlugIn& p, AudioObjectID driverId) const {
        for (const auto& d : devices_)
            if (!d->isSimulated()) {
                // The cast holds because the devices in the list that are not simulated were
                // created by publishDriverObjects. Both plug-in and id must match, as two drivers
                // may use the same id numbers.
                auto* dd = static_cast<DriverDevice*>(d.get());
                if (&dd->plugIn() == &p && dd->driverDevice() == driverId) return dd;
            }
        return nullptr;
    }

    std::vector<AudioObjectID> presentDeviceIds() const {
        std::vector<AudioObjectID> out;
        for (const auto& d : devices_)
            if (d->present) out.push_back(d->id());
        return out;
    }

    // The default output is worked out on each read and not stored: the first present simulated
    // device with output. It follows unplugs by itself, and cannot be set.
    AudioObjectID defaultOutput() const {
        for (const auto& d : devices_)
            if (d->present && d->isSimulated() && d->outputChannels() > 0) return d->id();
        return kAudioObjectUnknown;
    }

    // ---- values

    std::optional<PropertyValue> systemValue(const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                                             const void* qualifier) const {
        using P = PropertyValue;
        // Scope and element are not looked at. The system object lists its devices as its owned
        // objects. A UID lookup that fails is still a success, with the unknown object as its
        // value.
        switch (a.mSelector) {
            case kAudioObjectPropertyBaseClass: return P::single<UInt32>(kAudioObjectClassID);
            case kAudioObjectPropertyClass: return P::single<UInt32>(kAudioSystemObjectClassID);
            case kAudioObjectPropertyOwner: return P::single<UInt32>(kAudioObjectUnknown);
            case kAudioObjectPropertyOwnedObjects:
            case kAudioHardwarePropertyDevices: return P::list(presentDeviceIds());
            case kAudioHardwarePropertyDefaultInputDevice: return P::single<UInt32>(defaultInput_);
            case kAudioHardwarePropertyDefaultOutputDevice:
            case kAudioHardwarePropertyDefaultSystemOutputDevice: return P::single<UInt32>(defaultOutput());
            case kAudioHardwarePropertyTranslateUIDToDevice: {
                bool ok = false;
                const std::string uid = stringFromQualifier(qualifierSize, qualifier, ok);
                HostDevice* d = ok ? deviceByUID(uid) : nullptr;
                return P::single<UInt32>(d != nullptr && d->present ? d->id() : UInt32(kAudioObjectUnknown));
            }
        }
        return std::nullopt;
    }

    OSStatus systemValueSize(const AudioObjectPropertyAddress& a, UInt32& size) const {
        // Called without a qualifier, so the UID lookup yields the unknown object, but the size is
        // that of one id either way.
        auto v = systemValue(a, 0, nullptr);
        if (!v) return kAudioHardwareUnknownPropertyError;
        size = v->size();
        return kAudioHardwareNoError;
    }

    PropertyValue hostDeviceValue(const HostDevice& d, const AudioObjectPropertyAddress& a) const {
        using P = PropertyValue;
        // The buffer size is fixed, so the range has equal ends, such as 512 to 512, and clients
        // see that there is nothing to choose.
        const UInt32 b = d.bufferFrameSize();
        switch (a.mSelector) {
            case kAudioDevicePropertyBufferFrameSize: return P::single<UInt32>(b);
            case kAudioDevicePropertyBufferFrameSizeRange: return P::single(AudioValueRange{Float64(b), Float64(b)});
            case kAudioDevicePropertyHogMode: return P::single<SInt32>(d.hogPid);
            default: break;
        }
        // Stream configuration: one interleaved buffer for the scope's direction, or none.
        const UInt32 channels = a.mScope == kAudioObjectPropertyScopeInput    ? d.inputChannels()
                                : a.mScope == kAudioObjectPropertyScopeOutput ? d.outputChannels()
                                                                              : 0;
        // The global scope has no direction and gets an empty list. The size counts from the
        // offset of mBuffers because AudioBufferList already contains one buffer: on a 64-bit
        // platform 8 + 16 = 24 bytes with channels and 8 without.
        std::vector<unsigned char> bytes(offsetof(AudioBufferList, mBuffers) + (channels > 0 ? sizeof(AudioBuffer) : 0),
                                         0);
        auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
        list->mNumberBuffers = channels > 0 ? 1 : 0;
        if (channels > 0) {
            // The byte size describes one whole cycle: 512 frames of 2 channels are 512 * 2 * 4 =
            // 4096 bytes. The data pointer is null, as this describes a layout and carries no
            // audio.
            AudioBuffer buffer{channels, UInt32(b * channels * sizeof(float)), nullptr};
            std::memcpy(bytes.data() + offsetof(AudioBufferList, mBuffers), &buffer, sizeof buffer);
        }
        return P::raw(std::move(bytes));
    }

    std::optional<PropertyValue> simulatedValue(const ObjectRef& ref, const AudioObjectPropertyAddress& a) const {
        // Must not be called for driver objects, whose device is null or of another class; callers
        // handle that kind first. An unknown property comes back empty.
        auto& sim = static_cast<SimulatedDevice&>(*ref.device);
        const auto part = ref.kind == ObjectRef::Kind::SimDevice ? SimulatedDevice::Part::Device
                          : sim.isMicrophone()                   ? SimulatedDevice::Part::InputStream
                                                                 : SimulatedDevice::Part::OutputStream;
        return sim.property(part, a);
    }

    // ---- setting

    OSStatus setLocked(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 qualifierSize,
                       const void* qualifier, UInt32 size, const void* data, const ClientContext& who) {
        if (object == kAudioObjectSystemObject) {
            UInt32 ignored;
            // Separates the errors: a property the system object lacks is unknown, one it has but
            // does not let clients set is unsupported.
            if (systemValueSize(a, ignored) != kAudioHardwareNoError) return kAudioHardwareUnknownPropertyError;
            if (a.mSelector != kAudioHardwarePropertyDefaultInputDevice) return kAudioHardwareUnsupportedOperationError;
            if (size < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
            AudioObjectID id;
            std::memcpy(&id, data, sizeof id);
            HostDevice* d = presentDevice(id);
            if (d == nullptr || d->inputChannels() == 0) return kAudioHardwareBadDeviceError;
            // Recorded even when the chosen device is already the default. Choosing it again is
            // still a client's decision, and an external device attached later must not override
            // it.
            defaultChosenSince_ = true;
            if (defaultInput_ != id) {
                defaultInput_ = id;
                notify(kAudioObjectSystemObject, {global(kAudioHardwarePropertyDefaultInputDevice)});
            }
            return kAudioHardwareNoError;
        }
        const ObjectRef* ref = find(object);
        if (ref == nullptr) return kAudioHardwareBadObjectError;
        if (isDevice(*ref) && isHostDeviceProperty(a.mSelector)) {
            if (a.mSelector != kAudioDevicePropertyHogMode) return kAudioHardwareUnsupportedOperationError;
            if (size < sizeof(SInt32)) return kAudioHardwareBadPropertySizeError;
            SInt32 pid;
            std::memcpy(&pid, data, sizeof pid);
            return setHog(*ref->device, pid, who);
        }
        // Rate and format sets are refused to everyone but the process that hogs the device.
        HostDevice* owner = ref->device;
        // A driver's stream has no device in its table entry, so the driver is asked for the
        // owner; otherwise a format set on the stream would get around the hog check on its
        // device.
        if (ref->kind == ObjectRef::Kind::DriverObject && owner == nullptr) owner = owningDevice(*ref);
        const bool rateOrFormat = a.mSelector == kAudioDevicePropertyNominalSampleRate ||
                                  a.mSelector == kAudioStreamPropertyVirtualFormat ||
                                  a.mSelector == kAudioStreamPropertyPhysicalFormat;
        if (rateOrFormat && owner != nullptr && owner->hogPid != -1 && owner->hogPid != who.pid)
            return kAudioDevicePermissionsError;

        if (ref->kind == ObjectRef::Kind::DriverObject) {
            DriverPlugIn& p = *ref->plugIn;
            // The caller's data is const, so ids are translated in a copy. An id that is not this
            // driver's becomes 0 in it.
            std::vector<unsigned char> translated(static_cast<const unsigned char*>(data),
                                                  static_cast<const unsigned char*>(data) + size);
            if (isObjectIdProperty(a.mSelector)) {
                for (UInt32 i = 0; i + sizeof(AudioObjectID) <= size; i += sizeof(AudioObjectID)) {
                    AudioObjectID id;
                    std::memcpy(&id, translated.data() + i, sizeof id);
                    id = toDriver(p, id);
                    std::memcpy(translated.data() + i, &id, sizeof id);
                }
            }
            // The driver is told the caller's process id. For a set of size 0 the copy is empty
            // and its data pointer may be null, so the original pointer is passed instead.
            return p.driver().SetPropertyData(p.ref(), ref->driverId, who.pid, &a, qualifierSize, qualifier, size,
                                              translated.empty() ? data : translated.data());
        }
        if (!simulatedValue(*ref, a)) return kAudioHardwareUnknownPropertyError;
        if (ref->kind != ObjectRef::Kind::SimDevice || a.mSelector != kAudioDevicePropertyNominalSampleRate)
            return kAudioHardwareUnsupportedOperationError;
        if (size < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
        Float64 rate;
        std::memcpy(&rate, data, sizeof rate);
        auto& sim = static_cast<SimulatedDevice&>(*ref->device);
        if (!sim.supportsRate(rate)) return kAudioHardwareIllegalOperationError;
        // Setting the current rate is a no-op only when no change is pending. At 44100 with 48000
        // on its way, a set to 44100 must still be passed on, or the device would move to 48000
        // after all.
        if (rate == sim.nominalRate() && !sim.hasPendingRate()) return kAudioHardwareNoError;
        // Hardware takes its time to switch; until then the old rate is what the device reports.
        sim.requestRate(rate, clock_.now() + UInt64(sim.config().rateChangeLagMs * 1e6));
        // A lag of 20 ms puts the deadline 20,000,000 after the current clock value. With no lag
        // the deadline is now, and setPropertyData applies the change before it returns. This
        // callback runs with mutex_ held, so it must not call host methods that lock it.
        if (options_.workPending) options_.workPending();
        return kAudioHardwareNoError;
    }

    HostDevice* owningDevice(const ObjectRef& ref) {
        UInt32 owner = 0;
        // The owner comes back in the driver's id space, which is what driverDevice compares. Null
        // is returned if the driver gives no owner or the owner is not a published device;
        // setLocked then makes no hog check.
        if (ref.plugIn->getU32(ref.driverId, kAudioObjectPropertyOwner, owner) != kAudioHardwareNoError) return nullptr;
        return driverDevice(*ref.plugIn, owner);
    }

    OSStatus setHog(HostDevice& d, SInt32 pid, const ClientContext& who) {
        // Ownership goes by connection, so a second connection of the same process can neither
        // release nor retake the device. Taking hog mode does not stop clients of other processes
        // that are already running.
        const bool ownedByCaller = d.hogPid != -1 && d.hogConnection == who.connection;
        if (pid == -1) {
            // Releasing a free device and taking one already held by this connection both succeed
            // without a notice, since nothing changes.
            if (d.hogPid == -1) return kAudioHardwareNoError;
            if (!ownedByCaller) return kAudioDevicePermissionsError;
            d.hogPid = -1;
            d.hogConnection = 0;
        } else {
            // A process may only hog in its own name.
            if (pid != who.pid) return kAudioDevicePermissionsError;
            if (d.hogPid != -1 && !ownedByCaller) return kAudioDevicePermissionsError;
            if (ownedByCaller) return kAudioHardwareNoError;
            d.hogPid = pid;
            d.hogConnection = who.connection;
        }
        notify(d.id(), {global(kAudioDevicePropertyHogMode)});
        return kAudioHardwareNoError;
    }

    void stopLocked(ClientEntry& e) {
        // Makes stopping repeatable: destroying a stopped client, or stopping one twice, has no
        // effect.
        if (!e.started) return;
        HostDevice* d = deviceById(e.device);
        {
            ParkGuard park(d->gate);
            // The gate is parked while the entry leaves the list, so once this returns no cycle
            // uses the client. The hardware stops with the last client, and the running notice is
            // sent only then.
            d->removeRunning(&e);
            e.started = false;
            if (!d->isRunning()) d->stopHardware();
        }
        if (!d->isRunning()) notify(d->id(), {global(kAudioDevicePropertyDeviceIsRunning)});
    }

    // ---- driver call-backs (any thread)

    void queueChange(DriverPlugIn& p, AudioObjectID device, UInt64 action, void* info) {
        {
            // Takes pendingMutex_ and not mutex_, since the calling thread may already be inside a
            // driver call made under mutex_. workPending is called after the queue lock is
            // released, but mutex_ may still be held further up the stack.
            std::lock_guard lock(pendingMutex_);
            pendingChanges_.push_back({&p, device, action, info});
        }
        if (options_.workPending) options_.workPending();
    }

    void queueNotice(DriverPlugIn& p, AudioObjectID object, Addresses addresses) {
        {
            std::lock_guard lock(pendingMutex_);
            pendingNotices_.push_back({&p, object, std::move(addresses)});
        }
        if (options_.workPending) options_.workPending();
    }

    // ---- notifications

    void notify(AudioObjectID object, Addresses addresses) { outbox_.emplace_back(object, std::move(addresses)); }

    // Must be called without mutex_. The outbox is emptied under the lock and delivered outside
    // it, so a listener may call back into the host. Without a listener the notices are dropped,
    // which keeps the outbox from growing.
    void flush() {
        std::vector<std::pair<AudioObjectID, Addresses>> out;
        {
            std::lock_guard lock(mutex_);
            out.swap(outbox_);
        }
        if (!options_.propertiesChanged) return;
        for (const auto& [object, addresses] : out) options_.propertiesChanged(object, addresses);
    }

    void wake(HostDevice& d) {
        // Called with mutex_ held, so the callback must not call a host method that locks it,
        // deviceCycle included.
        if (options_.cycleWake) options_.cycleWake(d.id());
    }

    // Declared first because clock_ and ids_ are initialised from it.
    HostOptions options_;
    Clock& clock_;
    std::mutex mutex_;
    ObjectIdTable ids_;
    std::vector<std::unique_ptr<DriverPlugIn>> plugIns_;  // before the devices, which use them
    std::vector<std::unique_ptr<HostDevice>> devices_;    // fixed once built; cycles reach them without a lock
    std::map<AudioObjectID, ObjectRef> objects_;
    std::map<std::pair<DriverPlugIn*, AudioObjectID>, AudioObjectID> driverToHost_;
    AudioObjectID defaultInput_ = kAudioObjectUnknown;
    bool defaultChosenSince_ = false;  // a client set the default input since the host started
    std::map<IOClientID, std::unique_ptr<ClientEntry>> clients_;
    // Starts at 1 and goes up, so the id of a destroyed client is not handed out again.
    IOClientID nextClient_ = 1;
    std::vector<std::pair<AudioObjectID, Addresses>> outbox_;
    std::vector<std::string> loadErrors_;

    // May be taken while mutex_ is held, but mutex_ must not be taken while this one is held.
    std::mutex pendingMutex_;
    std::vector<PendingChange> pendingChanges_;
    std::vector<PendingNotice> pendingNotices_;
};

}  // namespace

std::unique_ptr<AudioHost> AudioHost::create(HostOptions options, std::string& error) {
    if (options.clock == nullptr) {
        error = "no clock";
        return nullptr;
    }
    if (!options.stateFolder.empty()) {
        // The error code form does not throw, and its result is not examined: a folder that cannot
        // be created does not keep the host from starting.
        std::error_code ec;
        std::filesystem::create_directories(options.stateFolder, ec);
    }
    auto host = std::make_unique<AudioHostImpl>(std::move(options));
    // On failure the half-built host is destroyed here, and the caller gets null with the reason
    // in `error`. Plug-ins that failed to load do not count as failure; plugInLoadErrors lists
    // them.
    if (!host->build(error)) return nullptr;
    return host;
}

}  // namespace vesk::audiohost
