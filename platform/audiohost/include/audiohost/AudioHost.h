// The core of the stand-in audio server, without sockets or threads of its own: it loads driver
// plug-ins, publishes their devices and the simulated hardware devices in one object-id space,
// serves the properties a host serves, and runs each device's I/O cycle when the owner of the
// device's cycle thread asks it to. The server process wraps it: one thread serves property calls
// and runs pending work, one thread per running device calls DeviceCycle::runDueCycles.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audiohost/Clock.h"
#include "audiohost/HostConfig.h"
#include "audiohost/IOClient.h"

namespace vesk::audiohost {

using PropertiesChangedCallback =
    std::function<void(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses)>;

struct HostOptions {
    Clock* clock = nullptr;                   // required; outlives the host
    std::filesystem::path pluginFolder;       // holds *.driver bundles; empty: no plug-ins
    std::filesystem::path stateFolder;        // the object-id map lives here; empty: in memory only
    std::optional<HostConfig> config;         // none: HostConfig::defaults()
    // The default input the server remembered; falls back to the first simulated microphone.
    std::optional<std::string> initialDefaultInputUID;
    // Called after a change, on the thread that caused it (never a cycle thread), with no host lock
    // held. The server persists 'dIn ' from here and fans notifications out to its clients.
    PropertiesChangedCallback propertiesChanged;
    // A device's cycle should be looked at now: it started, was unparked or was re-timed. The server
    // wakes that device's cycle thread; may be called with the host lock held, so it must not call back.
    std::function<void(AudioObjectID device)> cycleWake;
    // Work was queued (a driver asked for a configuration change from another thread): the server
    // calls runPendingWork() on its property thread soon.
    std::function<void()> workPending;
};

// Counters of one device's cycle.
struct DeviceCounters {
    UInt64 cycles = 0;           // cycles run, missed ones included
    UInt64 lateWakeups = 0;      // the cycle thread came more than one period late
    UInt64 missedCycles = 0;     // cycles run back to back with zeros because of it
    UInt64 outputLate = 0;       // a client's output was not ready at mix time
};

// The null output sink of a simulated device.
struct SinkCounters {
    UInt64 frames = 0;           // frames written to the device
    UInt64 nonSilentFrames = 0;  // frames with any sample other than zero
    float peak = 0.0f;           // largest magnitude seen
};

// One device's I/O cycle, driven by the thread that owns it.
class DeviceCycle {
public:
    struct Result {
        UInt32 cyclesRun = 0;
        // Host time at which the next cycle falls due; none while the device is stopped or parked.
        std::optional<UInt64> nextDueHostTime;
    };
    virtual ~DeviceCycle() = default;
    // Runs every cycle that is due at host time `now`, oldest first. Real-time safe.
    virtual Result runDueCycles(UInt64 now) noexcept = 0;
};

// What the host asks of the backend behind an external input device. Called on the property thread
// with the host's lock held: it must not call back into the host.
class ExternalInputControl {
public:
    virtual ~ExternalInputControl() = default;
    // Begin delivering audio through ExternalInput::push; false when the source cannot be opened.
    virtual bool startCapture() = 0;
    // Stop delivering; no push runs once this returns.
    virtual void stopCapture() = 0;
};

// The host's side of an external input device, for its backend.
class ExternalInput {
public:
    // Frames the device's ring holds: several of the largest quantum (8192) and the scheduling
    // jitter of its cycle thread on top.
    static constexpr UInt32 kRingFrames = 32768;

    virtual ~ExternalInput() = default;
    // The backend's real-time thread: interleaved frames of pushChannels() channels, the first of
    // them captured at `hostTime`. They wait in the device's ring until its cycle thread (see
    // AudioHost::deviceCycle) runs a cycle for every B of them; wake that thread after a push.
    // Returns the frames kept: a full ring drops the rest and counts them.
    virtual UInt32 push(const float* interleaved, UInt32 frames, UInt64 hostTime) noexcept = 0;
    virtual UInt32 pushChannels() const noexcept = 0;
    // Frames a full ring dropped since the device was created.
    virtual UInt64 droppedFrames() const noexcept = 0;
};

class AudioHost {
public:
    // Loads plug-ins and creates the devices. Nothing on failure, with the reason in `error`.
    static std::unique_ptr<AudioHost> create(HostOptions options, std::string& error);
    virtual ~AudioHost() = default;

    // ---- properties: any thread, serialised; string values and qualifiers are CFStringRef as in the
    // HAL, and string results belong to the caller.
    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        bool& settable) = 0;
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         UInt32 qualifierSize, const void* qualifier, UInt32& size) = 0;
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32 inSize, UInt32& outSize,
                                     void* data) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data,
                                     const ClientContext& who) = 0;

    // ---- I/O clients of a device (the server's stand-ins for client IOProcs)
    virtual OSStatus createIOClient(AudioObjectID device, IOClient* client, const ClientContext& who,
                                    IOClientID& id) = 0;
    // Refused with kAudioDevicePermissionsError while another process hogs the device.
    virtual OSStatus startIOClient(IOClientID id, const ClientContext& who) = 0;
    // Returns once a cycle in flight has finished; the client is not called again. Must not be called
    // from inside IOClient::ioCycle.
    virtual OSStatus stopIOClient(IOClientID id) = 0;
    virtual OSStatus destroyIOClient(IOClientID id) = 0;
    // A connection went away: its hog ownership is released and its clients destroyed.
    virtual void connectionClosed(UInt64 connection) = 0;

    // ---- cycles
    // The cycle of a device (null for an unknown id); lives as long as the host.
    virtual DeviceCycle* deviceCycle(AudioObjectID device) = 0;
    // Convenience for single-threaded use: runs the due cycles of every running device.
    virtual UInt32 runDueCycles() = 0;

    // ---- pending work: configuration changes asked for by drivers and rate changes of simulated
    // devices whose lag has passed. Run on the property thread.
    virtual void runPendingWork() = 0;
    virtual std::optional<UInt64> nextPendingWorkHostTime() = 0;

    // ---- simulated hot-plug: the device disappears from the system and comes back with its id.
    virtual bool unplugDevice(const std::string& uid) = 0;
    virtual bool replugDevice(const std::string& uid) = 0;

    // ---- devices of another sound system (PipeWire sources). Attaching publishes the device, or
    // brings back the one of that UID with its object id; the handle lives as long as the host.
    // Nothing when the UID belongs to a device of another kind or the description is unusable.
    virtual ExternalInput* attachExternalInput(const SimulatedDeviceConfig& description,
                                               ExternalInputControl* control) = 0;
    // The device went away: its clients are stopped and it leaves the device list.
    virtual bool detachExternalInput(const std::string& uid) = 0;
    // Its sound system now runs at another rate: a rate change of the device as clients know it
    // (new time line, 'nsrt' noticed); a running capture is stopped and started again around it.
    virtual bool changeExternalInputRate(const std::string& uid, Float64 rate) = 0;

    // ---- introspection
    virtual std::vector<AudioObjectID> deviceIDs() = 0;
    // Published by a driver plug-in (rather than simulated or of another sound system).
    virtual bool isPlugInDevice(AudioObjectID device) = 0;
    virtual AudioObjectID deviceForUID(const std::string& uid) = 0;
    virtual std::optional<DeviceCounters> deviceCounters(AudioObjectID device) = 0;
    virtual std::optional<SinkCounters> sinkCounters(AudioObjectID device) = 0;
    virtual UInt64 timelineEpoch(AudioObjectID device) = 0;
    virtual UInt32 bufferFrameSize(AudioObjectID device) = 0;
    // Bundles of the plug-in folder that could not be loaded, one reason each (the rest load anyway).
    virtual std::vector<std::string> plugInLoadErrors() = 0;
};

// Selectors whose values (and, for 'uidd', whose qualifier) are strings, for a transport that has to
// turn them into bytes.
bool isStringProperty(AudioObjectPropertySelector selector);

}  // namespace vesk::audiohost
