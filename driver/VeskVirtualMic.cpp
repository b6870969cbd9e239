// The plug-in's entry: the factory, the driver interface table and the global driver state. Every
// operation checks the driver reference, then hands the work to the plain code of the device slot.
#include "VeskVirtualMic.h"

#include <mach/mach_time.h>

#include <mutex>

#include "VirtualMicIO.h"
#include "VirtualMicProperties.h"

using namespace vesk::vmic;

namespace {

// Forward declarations so the table can be built statically.
HRESULT VVM_QueryInterface(void* driver, REFIID uuid, LPVOID* outInterface);
ULONG VVM_AddRef(void* driver);
ULONG VVM_Release(void* driver);
OSStatus VVM_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus VVM_CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                          AudioObjectID*);
OSStatus VVM_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID);
OSStatus VVM_AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*);
OSStatus VVM_RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*);
OSStatus VVM_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                              UInt64 action, void* info);
OSStatus VVM_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*);
Boolean VVM_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                        const AudioObjectPropertyAddress* address);
OSStatus VVM_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                                const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
OSStatus VVM_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                                 const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                 const void* qualifierData, UInt32* outDataSize);
OSStatus VVM_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                             const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
OSStatus VVM_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                             const void* qualifierData, UInt32 inDataSize, const void* inData);
OSStatus VVM_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
OSStatus VVM_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
OSStatus VVM_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                              Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
OSStatus VVM_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                               UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus VVM_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                              UInt32 operationID, UInt32 frames, const AudioServerPlugInIOCycleInfo* info);
OSStatus VVM_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                           UInt32 clientID, UInt32 operationID, UInt32 frames,
                           const AudioServerPlugInIOCycleInfo* info, void* mainBuffer, void* secondaryBuffer);
OSStatus VVM_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                            UInt32 operationID, UInt32 frames, const AudioServerPlugInIOCycleInfo* info);

// The entries are matched by position with the CoreAudio structure, whose first member is
// reserved. Neighbours with the same signature, such as StartIO and StopIO or AddRef and Release,
// would still compile if swapped, so the order must be kept by hand.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    VVM_QueryInterface,
    VVM_AddRef,
    VVM_Release,
    VVM_Initialize,
    VVM_CreateDevice,
    VVM_DestroyDevice,
    VVM_AddDeviceClient,
    VVM_RemoveDeviceClient,
    VVM_PerformDeviceConfigurationChange,
    VVM_AbortDeviceConfigurationChange,
    VVM_HasProperty,
    VVM_IsPropertySettable,
    VVM_GetPropertyDataSize,
    VVM_GetPropertyData,
    VVM_SetPropertyData,
    VVM_StartIO,
    VVM_StopIO,
    VVM_GetZeroTimeStamp,
    VVM_WillDoIOOperation,
    VVM_BeginIOOperation,
    VVM_DoIOOperation,
    VVM_EndIOOperation,
};
// The host's driver reference is a pointer to a pointer to the table, so this variable needs a
// fixed address for as long as the plug-in is loaded.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;

// Guards the reference count, and the device's clock and run count while starting, stopping,
// changing rate or reading the zero time stamp. The slot functions those calls use take no lock
// themselves.
std::mutex gStateMutex;
UInt32 gRefCount = 0;
// Written by Initialize before the host makes any other call; atomic so a late reader is never torn.
std::atomic<AudioServerPlugInHostRef> gHost{nullptr};
// Zero until Initialize has run. Resetting or reconfiguring a slot divides it by the sample rate
// to get the host ticks per frame.
Float64 gHostTicksPerSec = 0.0;
// Initialize resets all slots, but the operations work only on the one that device() returns.
VirtualMicDeviceState gDevices[kVirtualMicDeviceSlots];

constexpr UInt32 kPublishedSlot = 0;

AudioServerPlugInDriverRef driverRef() { return &gInterfacePtr; }
// Compares addresses only and never dereferences the argument, so null or a foreign pointer is
// simply refused.
bool isOurs(const void* driver) { return driver == static_cast<const void*>(driverRef()); }
VirtualMicDeviceState& device() { return gDevices[kPublishedSlot]; }

// Asks the host for a rate change without changing anything here. The rate travels as the action
// number: 48000.0 goes out as 48000, and PerformDeviceConfigurationChange turns it back into
// 48000.0. This works because whole-number rates survive the conversion. With no host stored, the
// request is dropped and still answered with success.
OSStatus requestFromHost(Float64 rate) {
    // Loaded once into a local, so the null test and the call use the same pointer.
    AudioServerPlugInHostRef host = gHost.load(std::memory_order_acquire);
    if (host != nullptr && host->RequestDeviceConfigurationChange != nullptr)
        host->RequestDeviceConfigurationChange(host, kVirtualMicDeviceObjectID, static_cast<UInt64>(rate), nullptr);
    return kAudioHardwareNoError;
}

// Both accepted UUIDs get the same reference, because the driver table begins with the three
// IUnknown functions. Each successful query adds one reference that the caller gives back through
// Release; a failed one leaves the count and the output untouched.
HRESULT VVM_QueryInterface(void* driver, REFIID uuid, LPVOID* outInterface) {
    if (!isOurs(driver) || outInterface == nullptr) return kAudioHardwareBadObjectError;
    CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, uuid);
    const bool known = CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
    // Released before the result is examined, so the early return cannot leak it.
    CFRelease(requested);
    if (!known) return E_NOINTERFACE;
    {
        std::lock_guard lock(gStateMutex);
        ++gRefCount;
    }
    *outInterface = driverRef();
    return S_OK;
}

ULONG VVM_AddRef(void* driver) {
    if (!isOurs(driver)) return 0;
    std::lock_guard lock(gStateMutex);
    return ++gRefCount;
}

ULONG VVM_Release(void* driver) {
    if (!isOurs(driver)) return 0;
    std::lock_guard lock(gStateMutex);
    // An extra Release stays at zero; an unsigned count would otherwise wrap to 4294967295.
    if (gRefCount > 0) --gRefCount;
    return gRefCount;  // nothing is freed: the state lives until the process ends
}

// Must run before any I/O, since it provides the tick rate and puts every slot into its starting
// state. The order inside matters as well: the tick rate has to be known before the slots are
// reset.
OSStatus VVM_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
    if (!isOurs(driver)) return kAudioHardwareBadObjectError;
    gHost.store(host, std::memory_order_release);
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    // The timebase gives nanoseconds per tick as numer/denom, so the inverse times 1e9 is ticks
    // per second. With 125/3 that is 3 / 125 * 1e9 = 24,000,000, or 500 ticks per frame at 48 kHz;
    // with 1/1 it is 1e9.
    gHostTicksPerSec = static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer) * 1e9;
    for (auto& slot : gDevices) resetSlot(slot, kVirtualMicDefaultRate, gHostTicksPerSec);
    return kAudioHardwareNoError;
}

// The plug-in has a fixed device, so the host can neither create one here nor destroy one below.
OSStatus VVM_CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                          AudioObjectID*) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus VVM_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
    return kAudioHardwareUnsupportedOperationError;
}

// Clients are accepted without being recorded; the device only counts how many times I/O was
// started.
OSStatus VVM_AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
    return kAudioHardwareNoError;
}

OSStatus VVM_RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
    return kAudioHardwareNoError;
}

// Carries out the change that requestFromHost asked for, with the action number holding the new
// rate. The rate is checked before the slot is touched because reconfigure divides by it.
OSStatus VVM_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                              UInt64 action, void*) {
    if (!isOurs(driver) || deviceID != kVirtualMicDeviceObjectID) return kAudioHardwareBadObjectError;
    const Float64 rate = static_cast<Float64>(action);
    if (!isSupportedRate(rate)) return kAudioHardwareIllegalOperationError;
    // The rate, the tick length and the clock anchor change together under the lock, so
    // GetZeroTimeStamp cannot combine an old anchor with a new tick length.
    std::lock_guard lock(gStateMutex);
    reconfigure(device(), rate, gHostTicksPerSec, mach_absolute_time());
    return kAudioHardwareNoError;
}

// There is nothing to roll back, since requestFromHost leaves the device as it was.
OSStatus VVM_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
    return kAudioHardwareNoError;
}

OSStatus VVM_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                                 const AudioObjectPropertyAddress* address, UInt32, const void*,
                                 UInt32* outDataSize) {
    if (!isOurs(driver)) return kAudioHardwareBadObjectError;
    return getPropertyDataSize(device(), objectID, address, outDataSize);
}

// A property exists exactly when its size can be told. Deriving one answer from the other keeps
// them in agreement, so a new property needs no second list here; the size itself is thrown away.
Boolean VVM_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                        const AudioObjectPropertyAddress* address) {
    if (!isOurs(driver) || address == nullptr) return false;
    UInt32 size = 0;
    return VVM_GetPropertyDataSize(driver, objectID, clientPID, address, 0, nullptr, &size) == kAudioHardwareNoError;
}

// The answer depends only on the object and the address, not on the device's current state. The
// output is written only after all three pointers have passed.
OSStatus VVM_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                                const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
    if (!isOurs(driver) || address == nullptr || outIsSettable == nullptr) return kAudioHardwareBadObjectError;
    *outIsSettable = isPropertySettable(objectID, *address);
    return kAudioHardwareNoError;
}

// The qualifier is handed on here, whereas the size query ignores it, so a property's reported
// size cannot depend on its qualifier.
OSStatus VVM_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                             const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
    if (!isOurs(driver)) return kAudioHardwareBadObjectError;
    return getPropertyData(device(), objectID, address, qualifierDataSize, qualifierData, inDataSize, outDataSize,
                           outData);
}

// The property code receives requestFromHost as a callback and so needs no knowledge of the host.
// gStateMutex is not held during the call: a host that answers at once by entering
// PerformDeviceConfigurationChange would otherwise deadlock on it.
OSStatus VVM_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 inDataSize,
                             const void* inData) {
    if (!isOurs(driver)) return kAudioHardwareBadObjectError;
    return setPropertyData(device(), objectID, address, inDataSize, inData, requestFromHost);
}

// Called once per starting client. The host time is read after the lock is taken, so time spent
// waiting for it does not make the clock anchor stale.
OSStatus VVM_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32) {
    if (!isOurs(driver) || deviceID != kVirtualMicDeviceObjectID) return kAudioHardwareBadObjectError;
    std::lock_guard lock(gStateMutex);
    startIO(device(), mach_absolute_time());
    return kAudioHardwareNoError;
}

// Balances one StartIO. Other clients keep the device running until the count is back at zero.
OSStatus VVM_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32) {
    if (!isOurs(driver) || deviceID != kVirtualMicDeviceObjectID) return kAudioHardwareBadObjectError;
    std::lock_guard lock(gStateMutex);
    stopIO(device());
    return kAudioHardwareNoError;
}

OSStatus VVM_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32,
                              Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
    if (!isOurs(driver) || deviceID != kVirtualMicDeviceObjectID) return kAudioHardwareBadObjectError;
    // The three outputs describe one point in time together, so all must be present before the
    // clock is advanced.
    if (outSampleTime == nullptr || outHostTime == nullptr || outSeed == nullptr) return kAudioHardwareBadObjectError;
    std::lock_guard lock(gStateMutex);
    // Reading the time stamp can move the clock forward by a period, which is why even this query
    // needs the lock.
    const ZeroTimeStamp z = getZeroTimeStamp(device(), mach_absolute_time());
    *outSampleTime = z.sampleTime;
    *outHostTime = z.hostTime;
    *outSeed = z.seed;
    return kAudioHardwareNoError;
}

// Either output may be null and is then skipped. Operations are done in place, which is why
// DoIOOperation can ignore the secondary buffer.
OSStatus VVM_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, UInt32,
                               UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace) {
    if (!isOurs(driver) || deviceID != kVirtualMicDeviceObjectID) return kAudioHardwareBadObjectError;
    if (outWillDo != nullptr) *outWillDo = willDoIOOperation(operationID);
    if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
    return kAudioHardwareNoError;
}

// No operation needs preparation, so only the driver reference is checked; EndIOOperation does the
// same.
OSStatus VVM_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID, UInt32, UInt32, UInt32,
                              const AudioServerPlugInIOCycleInfo*) {
    return isOurs(driver) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Takes no lock, so an I/O thread does not wait here for a start, stop or rate change. Success is
// returned even when doIOOperation copies nothing, for instance for an operation it does not
// handle or a null buffer.
OSStatus VVM_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, AudioObjectID, UInt32,
                           UInt32 operationID, UInt32 frames, const AudioServerPlugInIOCycleInfo* info,
                           void* mainBuffer, void*) {
    if (!isOurs(driver) || deviceID != kVirtualMicDeviceObjectID) return kAudioHardwareBadObjectError;
    doIOOperation(device(), operationID, frames, info, mainBuffer);
    return kAudioHardwareNoError;
}

OSStatus VVM_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID, UInt32, UInt32, UInt32,
                            const AudioServerPlugInIOCycleInfo*) {
    return isOurs(driver) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

}  // namespace

// Allocates nothing: repeated calls return the same static reference and leave the count alone.
// Counted references come from QueryInterface. It stands outside the unnamed namespace with C
// linkage so that the factory can be found by its plain name.
extern "C" void* VeskVirtualMic_Create(CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
    if (!CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID)) return nullptr;
    return driverRef();
}
