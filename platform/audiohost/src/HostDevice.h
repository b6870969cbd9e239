// What every device of the host shares: identity, buffer size, its running clients, hog ownership,
// counters, and the I/O cycle loop with the timing rule. Subclasses say when a cycle falls due and
// how input is read and the mix written.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "CycleGate.h"
#include "audiohost/AudioHost.h"

namespace vesk::audiohost {

struct ClientEntry {
    IOClientID id = 0;
    IOClient* client = nullptr;
    ClientContext owner;
    AudioObjectID device = 0;
    bool started = false;
};

class HostDevice : public DeviceCycle {
public:
    HostDevice(AudioObjectID id, std::string uid, UInt32 bufferFrames)
        : id_(id), uid_(std::move(uid)), bufferFrames_(bufferFrames) {}

    AudioObjectID id() const { return id_; }
    const std::string& uid() const { return uid_; }
    UInt32 bufferFrameSize() const { return bufferFrames_; }

    // Served by the host itself (its properties come from a SimulatedDeviceConfig), not by a driver.
    virtual bool isSimulated() const = 0;
    // Its audio comes from another sound system of the machine (PipeWire) rather than a generator.
    virtual bool isExternal() const { return false; }
    virtual UInt32 inputChannels() const = 0;
    virtual UInt32 outputChannels() const = 0;
    virtual Float64 nominalRate() const = 0;

    // ---- property thread, host lock held; the cycle is parked around every call below
    virtual OSStatus startHardware(UInt64 now) = 0;
    virtual void stopHardware() = 0;
    void addRunning(ClientEntry* e) { running_.push_back(e); }
    void removeRunning(ClientEntry* e);
    bool isRunning() const { return !running_.empty(); }
    const std::vector<ClientEntry*>& runningClients() const { return running_; }

    Result runDueCycles(UInt64 now) noexcept override;

    bool present = true;
    pid_t hogPid = -1;
    UInt64 hogConnection = 0;
    CycleGate gate;

    DeviceCounters counters() const;
    UInt64 epoch() const { return epoch_.load(std::memory_order_acquire); }

    // True on a thread that is inside some device's client calls.
    static bool insideCycle();

protected:
    // ---- cycle thread, inside the gate
    virtual void refreshTimeline(UInt64) noexcept {}
    // Host time at which cycle `cycle` (device time (cycle+1)*B) falls due.
    virtual UInt64 dueHostTime(UInt64 cycle) const noexcept = 0;
    virtual void cycleInput(const CycleInfo&, float* input) noexcept = 0;
    virtual void cycleOutput(const CycleInfo&, const float* mix) noexcept = 0;

    // Parked: sizes the buffers for the current channel counts and restarts the cycle labels.
    void resetCycles(bool cycling);
    void bumpEpoch() { epoch_.fetch_add(1, std::memory_order_acq_rel); }

    bool cycling_ = false;
    UInt64 nextCycle_ = 0;

private:
    void runCycle(UInt64 due, bool missed) noexcept;

    AudioObjectID id_;
    std::string uid_;
    UInt32 bufferFrames_;
    std::vector<ClientEntry*> running_;
    std::vector<float> input_, mix_, clientOutput_;
    std::atomic<UInt64> epoch_{0};
    std::atomic<UInt64> cycles_{0}, lateWakeups_{0}, missedCycles_{0}, outputLate_{0};
};

}  // namespace vesk::audiohost
