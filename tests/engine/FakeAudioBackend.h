/*
 * Plays the audio system behind AudioBackend. A test adds FakeDevice values, and each call looks
 * the device up again, so a field changed between two calls changes the next answer. createIOProc
 * stores a procedure, startIOProc marks it as started, and cycle() then calls it directly and
 * returns when it is done. Hog owner, rate sets and pauses are recorded for the test to inspect.
 * Nothing here locks, so calls from different threads must not overlap.
 */
#pragma once

// A scripted set of audio devices for the engine's tests: properties answer from plain fields, and
// the I/O procedures the engine creates run only when a test calls them, on the test's thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioBackend.h"

namespace vesk::test {

// The fields above "Recorded" are the script a test sets, and those below are filled in by the
// backend. The defaults describe a working input device that runs at 48 kHz.
struct FakeDevice {
    AudioObjectID id = 0;
    std::string uid;
    std::string name;
    bool input = true;
    std::uint32_t inputChannels = 0;  // 0: the device does not say
    // A range whose two ends are equal stands for one fixed rate.
    std::vector<AudioValueRange> rates{{48000.0, 48000.0}};
    double nominal = 48000.0;
    std::uint32_t bufferFrames = 512;
    // A rate set takes effect after this many further reads of the rate (-1: never).
    int rateLagReads = 0;
    // Any other status is handed back by setHogMode, and hogOwner then stays as it was.
    OSStatus hogStatus = kAudioHardwareNoError;
    bool failCreate = false;
    bool failStart = false;

    // Recorded.
    pid_t hogOwner = 0;
    std::vector<double> rateSets;
    // Zero means that no rate change is waiting. readsUntilRate counts down while one is.
    double pendingRate = 0.0;
    int readsUntilRate = 0;
};

class FakeAudioBackend final : public AudioBackend {
public:
    struct Proc {
        AudioObjectID device = 0;
        AudioDeviceIOProc proc = nullptr;
        void* clientData = nullptr;
        bool started = false;
    };

    // Overwrites the id given by the caller. Ids start at 10, so 0 remains free to mean "no
    // device". The reference is to the stored copy, and a test can change the device through it
    // later.
    FakeDevice& add(FakeDevice device)
    {
        device.id = nextId_++;
        devices_.push_back(device);
        return devices_.back();
    }
    FakeDevice* find(AudioObjectID id)
    {
        for (auto& d : devices_)
            if (d.id == id)
                return &d;
        return nullptr;
    }
    // Throws where find() returns null, so a misspelt uid stops the test at the lookup.
    FakeDevice& byUid(const std::string& uid)
    {
        for (auto& d : devices_)
            if (d.uid == uid)
                return d;
        throw std::runtime_error("no device " + uid);
    }

    AudioObjectID defaultInput = 0;
    std::vector<std::chrono::milliseconds> pauses;

    // The started procedure of a device, or null.
    const Proc* startedProc(AudioObjectID device) const
    {
        // The map is ordered by key and keys count up, so if a device has several started
        // procedures, the one created first is returned.
        for (const auto& [id, p] : procs_)
            if (p.device == device && p.started)
                return &p;
        return nullptr;
    }
    std::size_t procCount() const { return procs_.size(); }

    // One I/O cycle of the device's started procedure. The stamp carries the host time unless it
    // is 0 and the device's sample time unless it is negative.
    bool cycle(AudioObjectID device, const AudioBufferList* input, AudioBufferList* output, std::uint64_t hostTime = 0,
               double sampleTime = -1.0)
    {
        const Proc* p = startedProc(device);
        // False tells the test that nothing ran, for instance after the engine stopped or
        // destroyed its procedure.
        if (p == nullptr)
            return false;
        AudioTimeStamp stamp{};
        stamp.mHostTime = hostTime;
        stamp.mSampleTime = sampleTime;
        // The defaults set neither flag. A sample time of 0.0 is valid, which is why its "not
        // given" value is negative, while a host time of 0 counts as absent.
        stamp.mFlags = (hostTime != 0 ? kAudioTimeStampHostTimeValid : 0) |
                       (sampleTime >= 0 ? kAudioTimeStampSampleTimeValid : 0);
        // One stamp serves as the current, the input and the output time, so the procedure sees no
        // latency between them.
        p->proc(device, &stamp, input, &stamp, output, &stamp, p->clientData);
        return true;
    }

    AudioObjectID deviceForUid(const std::string& uid) override
    {
        for (const auto& d : devices_)
            if (d.uid == uid)
                return d.id;
        return 0;
    }
    std::vector<AudioObjectID> devices() override
    {
        std::vector<AudioObjectID> ids;
        for (const auto& d : devices_)
            ids.push_back(d.id);
        return ids;
    }
    AudioObjectID defaultInputDevice() override { return defaultInput; }
    bool hasInputStreams(AudioObjectID device) override
    {
        const FakeDevice* d = find(device);
        return d != nullptr && d->input;
    }
    std::uint32_t inputChannels(AudioObjectID device) override
    {
        const FakeDevice* d = find(device);
        // Zero covers three cases: an unknown device, one without input, and one that does not
        // state its count.
        return d != nullptr && d->input ? d->inputChannels : 0;
    }
    std::string deviceUid(AudioObjectID device) override
    {
        const FakeDevice* d = find(device);
        return d ? d->uid : std::string();
    }
    std::string deviceName(AudioObjectID device) override
    {
        const FakeDevice* d = find(device);
        return d ? d->name : std::string();
    }
    std::vector<AudioValueRange> availableNominalRates(AudioObjectID device) override
    {
        const FakeDevice* d = find(device);
        return d ? d->rates : std::vector<AudioValueRange>{};
    }
    double nominalRate(AudioObjectID device) override
    {
        FakeDevice* d = find(device);
        if (d == nullptr)
            return 0.0;
        // With rateLagReads at 2, the first two reads after a set return the old rate while the
        // counter goes 2, 1, 0, and the third read switches to the new one. A counter of -1 fails
        // the >= 0 test, so the change waits for good.
        if (d->pendingRate > 0.0 && d->readsUntilRate >= 0 && d->readsUntilRate-- == 0) {
            d->nominal = d->pendingRate;
            d->pendingRate = 0.0;
        }
        return d->nominal;
    }
    OSStatus setNominalRate(AudioObjectID device, double rate) override
    {
        FakeDevice* d = find(device);
        if (d == nullptr)
            return kAudioHardwareBadObjectError;
        // Every request to a known device is recorded and reported as a success, even if the rate
        // never takes effect. A caller learns the real outcome by reading the rate back.
        d->rateSets.push_back(rate);
        if (d->rateLagReads == 0) {
            d->nominal = rate;
        } else {
            d->pendingRate = rate;
            d->readsUntilRate = d->rateLagReads;
        }
        return kAudioHardwareNoError;
    }
    std::uint32_t bufferFrameSize(AudioObjectID device) override
    {
        const FakeDevice* d = find(device);
        return d ? d->bufferFrames : 0;
    }
    OSStatus setHogMode(AudioObjectID device, pid_t owner) override
    {
        FakeDevice* d = find(device);
        if (d == nullptr)
            return kAudioHardwareBadObjectError;
        if (d->hogStatus != kAudioHardwareNoError)
            return d->hogStatus;
        d->hogOwner = owner;
        return kAudioHardwareNoError;
    }
    OSStatus createIOProc(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                          AudioDeviceIOProcID* id) override
    {
        FakeDevice* d = find(device);
        if (d == nullptr || d->failCreate)
            return kAudioHardwareBadDeviceError;
        // The key doubles as the opaque procedure id. It starts at 1, so an id that was handed out
        // is never null. A failed create leaves *id untouched.
        const auto key = nextProc_++;
        procs_[key] = Proc{device, proc, clientData, false};
        *id = reinterpret_cast<AudioDeviceIOProcID>(key);
        return kAudioHardwareNoError;
    }
    OSStatus destroyIOProc(AudioObjectID, AudioDeviceIOProcID id) override
    {
        // The device plays no part in the lookup. A second destroy of the same id erases nothing
        // and reports an error.
        return procs_.erase(reinterpret_cast<std::uintptr_t>(id)) == 1 ? kAudioHardwareNoError
                                                                       : kAudioHardwareIllegalOperationError;
    }
    OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID id) override
    {
        auto it = procs_.find(reinterpret_cast<std::uintptr_t>(id));
        FakeDevice* d = find(device);
        // A failed start leaves the procedure registered, so procCount() shows whether the caller
        // cleaned up after it.
        if (it == procs_.end() || d == nullptr || d->failStart)
            return kAudioHardwareIllegalOperationError;
        it->second.started = true;
        return kAudioHardwareNoError;
    }
    OSStatus stopIOProc(AudioObjectID, AudioDeviceIOProcID id) override
    {
        auto it = procs_.find(reinterpret_cast<std::uintptr_t>(id));
        if (it == procs_.end())
            return kAudioHardwareIllegalOperationError;
        // The procedure stays registered and can be started again; stopping it twice is not an
        // error.
        it->second.started = false;
        return kAudioHardwareNoError;
    }
    pid_t processId() override { return 4242; }
    // Records the wait without sleeping, so code that polls with pauses runs through at once.
    void pause(std::chrono::milliseconds duration) override { pauses.push_back(duration); }

private:
    std::deque<FakeDevice> devices_;  // references stay valid as devices are added
    std::map<std::uintptr_t, Proc> procs_;
    AudioObjectID nextId_ = 10;
    std::uintptr_t nextProc_ = 1;
};

// A mono input buffer list and a stereo output buffer list over caller-owned samples.
inline AudioBufferList monoInput(std::vector<float>& samples)
{
    // AudioBufferList has room for one buffer, which is enough here. It keeps a pointer into the
    // vector, so the vector must outlive the list and must not be resized. 512 samples give a byte
    // size of 2048.
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {1, static_cast<UInt32>(samples.size() * sizeof(float)), samples.data()};
    return list;
}

inline AudioBufferList stereoOutput(std::vector<float>& samples)
{
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    // Both channels are interleaved in one buffer, so 1024 samples are 512 frames and 4096 bytes.
    list.mBuffers[0] = {2, static_cast<UInt32>(samples.size() * sizeof(float)), samples.data()};
    return list;
}

}  // namespace vesk::test
