/* The audio-server plug-in interface: what a driver exports and what the server (its host) offers it. */
#ifndef VESK_AUDIO_SERVER_PLUGIN_H
#define VESK_AUDIO_SERVER_PLUGIN_H

#include <sys/types.h>

#include <CoreAudio/AudioHardwareBase.h>

CF_EXTERN_C_BEGIN

/* 443ABAB8-E7B3-491A-B985-BEB9187030DB: the plug-in type a factory is asked for. */
#define kAudioServerPlugInTypeUUID                                                                          \
    CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, \
                                   0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
/* EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface asked for through QueryInterface. */
#define kAudioServerPlugInDriverInterfaceUUID                                                               \
    CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, \
                                   0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
/* A pointer to a pointer to the function table, as COM objects are laid out. Calls go through both
   levels and pass the reference itself: (*driver)->StartIO(driver, device, client). A driver can
   place its own state behind the table pointer. */
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;
typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
/* One level of indirection only, unlike the driver reference: host->PropertiesChanged(host, ...). */
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

/* Describes one client of a device. mClientID is the number that the I/O calls later pass as
   clientID, so a driver that keeps state per client can key it by this value. */
typedef struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

/* One I/O cycle as the host runs it; the time stamps are in the device's sample time. */
typedef struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    /* The nominal size of the cycle; the frame count that holds for a single operation is the
       ioBufferFrameSize argument of that call. */
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mCurrentTime;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mMainWorkTime;
    AudioTimeStamp mMainConversionTime;
} AudioServerPlugInIOCycleInfo;

/* The steps of an I/O cycle, passed as operationID. ReadInput and WriteMix are where samples pass
   from and to the device; the convert, process and mix steps work on data in between. */
enum {
    kAudioServerPlugInIOOperationThread = VESK_FOURCC('t', 'h', 'r', 'd'),
    kAudioServerPlugInIOOperationCycle = VESK_FOURCC('c', 'y', 'c', 'l'),
    kAudioServerPlugInIOOperationReadInput = VESK_FOURCC('r', 'e', 'a', 'd'),
    kAudioServerPlugInIOOperationConvertInput = VESK_FOURCC('c', 'i', 'n', 'p'),
    kAudioServerPlugInIOOperationProcessInput = VESK_FOURCC('p', 'i', 'n', 'p'),
    kAudioServerPlugInIOOperationProcessOutput = VESK_FOURCC('p', 'o', 'u', 't'),
    kAudioServerPlugInIOOperationMixOutput = VESK_FOURCC('m', 'i', 'x', 'o'),
    kAudioServerPlugInIOOperationProcessMix = VESK_FOURCC('p', 'm', 'i', 'x'),
    kAudioServerPlugInIOOperationConvertMix = VESK_FOURCC('c', 'm', 'i', 'x'),
    kAudioServerPlugInIOOperationWriteMix = VESK_FOURCC('r', 'i', 't', 'e'),
};

/* What the host offers a driver. */
struct AudioServerPlugInHostInterface {
    /* Tells the host that values it may have cached are out of date. It carries only the
       addresses, numberAddresses of them, so the host has to fetch the new values itself. */
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 numberAddresses,
                                  const AudioObjectPropertyAddress* addresses);
    /* By the CoreFoundation copy rule the caller owns the object placed in outData and releases
       it. */
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
    /* The host later calls PerformDeviceConfigurationChange with the same action and info, with the
       device's I/O stopped. */
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID deviceObjectID,
                                                 UInt64 changeAction, void* changeInfo);
};

/* The driver's function table, in slot order; the host calls every slot with the driver reference. */
struct AudioServerPlugInDriverInterface {
    /* Occupies the slot ahead of the three COM calls. Host and driver are built separately and
       agree only on slot positions: with 8-byte pointers QueryInterface sits at offset 8 and
       Initialize at 32, so inserting or reordering a member breaks existing drivers. */
    void* _reserved;
    /* The UUID arrives by value as its 16 bytes, not as a CFUUIDRef. By COM rules a returned
       interface carries a reference that the caller gives back with Release. */
    HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* outInterface);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    /* Hands over the host table. Every call back to the host takes this reference as its first
       argument, so the driver has to keep it. */
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                             const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                   const AudioServerPlugInClientInfo* clientInfo);
    /* Second half of RequestDeviceConfigurationChange: the change is made here, not at the time of
       the request. Since changeInfo comes back as an untyped pointer, what it points to must stay
       alive until this call or the abort. */
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                                 UInt64 changeAction, void* changeInfo);
    /* The other possible outcome of a request: the change is not carried out, and the driver can
       release what it holds for changeInfo. */
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);
    /* Returns a Boolean, so non-zero means yes, the reverse of the OSStatus calls around it, where
       0 means success. */
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                   const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
    /* Asked before GetPropertyData so that the caller can allocate. The qualifier must be the same
       in both calls, as the size can depend on it. */
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                    const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                    const void* qualifierData, UInt32* outDataSize);
    /* inDataSize is the room in outData, and outDataSize receives the bytes actually written. A
       list of three object ids takes 12 bytes, and the caller gets the count by dividing by
       sizeof(AudioObjectID). */
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                const void* qualifierData, UInt32 inDataSize, const void* inData);
    /* Starts are made per client: with two clients running, the first StopIO still leaves one that
       needs the device. */
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
    /* Reports a sample time and the host time at which it occurred, from which the host works out
       the device's position. With a period of 480 frames the sample times run 0, 480, 960. A
       changed seed tells the host that the timeline was broken and earlier pairs no longer apply. */
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                 Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
    /* Two separate answers: whether the driver takes part in the operation at all, and whether it
       works within the main buffer alone or also needs the secondary one. */
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                  UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
    /* BeginIOOperation and EndIOOperation bracket the DoIOOperation calls of the same operationID.
       Neither takes a stream, so they concern the device as a whole. */
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                 UInt32 operationID, UInt32 ioBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* ioCycleInfo);
    /* Works on one stream. The buffers are untyped and sized in frames: 512 frames at 8 bytes each
       are 4096 bytes, so the stream's format is needed to step through them. */
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                              UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                              void* ioMainBuffer, void* ioSecondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};

CF_EXTERN_C_END

#endif
