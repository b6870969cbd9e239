/* The HAL client interface: properties, listeners and I/O procedures of the audio devices that the
   stand-in audio server publishes. Calls go to the server over its control socket (found as the
   server's folder rules say); audio moves through shared memory, and each started I/O procedure runs
   on a thread of this library once per device cycle. */
#ifndef VESK_AUDIO_HARDWARE_H
#define VESK_AUDIO_HARDWARE_H

#include <CoreAudio/AudioHardwareBase.h>

#ifdef __cplusplus
#include <functional>
#include <memory>
#endif

#define VESK_HAL_EXPORT __attribute__((visibility("default")))

CF_EXTERN_C_BEGIN

typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses,
                                                    void* inClientData);

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);

typedef struct VeskAudioIOProcRecord* AudioDeviceIOProcID;

/* Told to the system object's listeners when the library has connected again to an audio server
   that restarted: whatever the old server held for this process (a default device it chose) is
   gone. Only the listener is known; the property has no data. */
enum { kAudioHardwarePropertyServiceRestarted = VESK_FOURCC('s', 'r', 's', 't') };

/* Calls that cannot reach the server, or get no answer within the time-out, return
   kAudioHardwareNotRunningError; the next call connects again. */
VESK_HAL_EXPORT Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
VESK_HAL_EXPORT OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID,
                                                       const AudioObjectPropertyAddress* inAddress,
                                                       Boolean* outIsSettable);
VESK_HAL_EXPORT OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                                        const AudioObjectPropertyAddress* inAddress,
                                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                                        UInt32* outDataSize);
VESK_HAL_EXPORT OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                                    const AudioObjectPropertyAddress* inAddress,
                                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                                    UInt32* ioDataSize, void* outData);
VESK_HAL_EXPORT OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                                    const AudioObjectPropertyAddress* inAddress,
                                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                                    UInt32 inDataSize, const void* inData);

/* Listeners run on the library's listener thread, never on its socket reader. */
VESK_HAL_EXPORT OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID,
                                                        const AudioObjectPropertyAddress* inAddress,
                                                        AudioObjectPropertyListenerProc inListener,
                                                        void* inClientData);
VESK_HAL_EXPORT OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID,
                                                           const AudioObjectPropertyAddress* inAddress,
                                                           AudioObjectPropertyListenerProc inListener,
                                                           void* inClientData);

/* Every call gets exactly the device's buffer frame size ('fsiz') of frames, in one interleaved
   float buffer per direction. AudioDeviceStop and AudioDeviceDestroyIOProcID return once a call in
   progress has finished; made from inside the procedure they take effect after it returns. */
VESK_HAL_EXPORT OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc,
                                                   void* inClientData, AudioDeviceIOProcID* outIOProcID);
VESK_HAL_EXPORT OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
VESK_HAL_EXPORT OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
VESK_HAL_EXPORT OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);

CF_EXTERN_C_END

#ifdef __cplusplus
namespace vesk::hal {

// Where listener blocks run: the caller's serial queue implements this; makeThreadExecutor serves
// until then. execute is called from the library's socket reader: it must only queue the work.
class ListenerExecutor {
public:
    virtual ~ListenerExecutor() = default;
    virtual void execute(std::function<void()> work) = 0;
};

// A plain executor: one thread running posted work in order.
VESK_HAL_EXPORT std::shared_ptr<ListenerExecutor> makeThreadExecutor();

}  // namespace vesk::hal

// A listener "block": the object's identity is what removal matches.
using AudioObjectPropertyListenerBlock =
    std::shared_ptr<const std::function<void(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>>;

VESK_HAL_EXPORT OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
                                                             const AudioObjectPropertyAddress* inAddress,
                                                             std::shared_ptr<vesk::hal::ListenerExecutor> inQueue,
                                                             AudioObjectPropertyListenerBlock inListener);
VESK_HAL_EXPORT OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
                                                                const AudioObjectPropertyAddress* inAddress,
                                                                std::shared_ptr<vesk::hal::ListenerExecutor> inQueue,
                                                                AudioObjectPropertyListenerBlock inListener);
#endif

#endif
