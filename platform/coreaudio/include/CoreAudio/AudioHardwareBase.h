/* Types, selectors and status codes shared by the audio-server plug-in interface and the HAL client
   interface: what both sides of the stand-in audio server agree on. */
#ifndef VESK_AUDIO_HARDWARE_BASE_H
#define VESK_AUDIO_HARDWARE_BASE_H

#include <CoreFoundation/CoreFoundation.h>

CF_EXTERN_C_BEGIN

/* ---- Audio data ---- */

typedef struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
} AudioValueRange;

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

/* For interleaved linear PCM the sizes depend on each other: two channels of 32-bit samples give 8
   bytes per frame, and with one frame per packet also 8 bytes per packet. Change one field and the
   others must follow. */
typedef struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;

/* A format together with the sample rates it is offered at; a single fixed rate has equal minimum
   and maximum. */
typedef struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

enum { kAudioFormatLinearPCM = VESK_FOURCC('l', 'p', 'c', 'm') };

enum {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    /* Each channel then has its own AudioBuffer, and the per-frame and per-packet sizes describe
       one channel: stereo 32-bit float has 4 bytes per frame instead of 8. */
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
    /* Bits 0 and 3, so the value is 9. The big-endian bit stays clear, which makes this the native
       layout on little-endian machines only. */
    kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
};

typedef struct AudioBuffer {
    UInt32 mNumberChannels;
    /* Counts bytes, not frames: 512 frames of interleaved stereo 32-bit float take 4096. */
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

/* Variable length: mNumberBuffers entries follow from mBuffers[0]. */
typedef struct AudioBufferList {
    UInt32 mNumberBuffers;
    /* sizeof(AudioBufferList) covers one buffer only. Allocate offsetof(AudioBufferList, mBuffers)
       plus mNumberBuffers times sizeof(AudioBuffer); with 64-bit pointers that is 8 + 2 * 16 = 40
       bytes for two buffers. */
    AudioBuffer mBuffers[1];
} AudioBufferList;

typedef struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
} SMPTETime;

/* One moment expressed on several clocks at once. Only the fields whose bit is set in mFlags carry
   a value, so test the bit before reading a field and set it after filling one. */
typedef struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
} AudioTimeStamp;

enum {
    kAudioTimeStampNothingValid = 0,
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid = 1u << 1,
    kAudioTimeStampRateScalarValid = 1u << 2,
    kAudioTimeStampWordClockTimeValid = 1u << 3,
    kAudioTimeStampSMPTETimeValid = 1u << 4,
    /* Both bits together make 3; test with (flags & mask) == mask, since a plain non-zero test
       also passes when only one of the two times is valid. */
    kAudioTimeStampSampleHostTimeValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid,
};

/* ---- Objects and property addresses ---- */

typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
/* Device and stream ids are plain aliases of AudioObjectID, so the compiler does not notice when
   one is passed for the other. */
typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;

/* A property is picked by all three parts together: the same selector can have different answers
   in the input and output scopes, as with a device's streams. */
typedef struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

/* The system object and the plug-in object are both 1, so an id has a meaning only together with
   the id space it comes from. 0 is kept for no object. */
enum {
    kAudioObjectUnknown = 0,
    kAudioObjectSystemObject = 1,
    kAudioObjectPlugInObject = 1, /* inside a plug-in's own id space */
};

enum {
    kAudioObjectPropertyScopeGlobal = VESK_FOURCC('g', 'l', 'o', 'b'),
    kAudioObjectPropertyScopeInput = VESK_FOURCC('i', 'n', 'p', 't'),
    kAudioObjectPropertyScopeOutput = VESK_FOURCC('o', 'u', 't', 'p'),
    kAudioObjectPropertyScopePlayThrough = VESK_FOURCC('p', 't', 'r', 'u'),
    kAudioObjectPropertyScopeWildcard = VESK_FOURCC('*', '*', '*', '*'),
    kAudioObjectPropertySelectorWildcard = VESK_FOURCC('*', '*', '*', '*'),
    kAudioObjectPropertyElementMain = 0,
};
/* 0xFFFFFFFF does not fit in an int, which C before C23 demands of an enumerator, hence a macro.
   The four-character codes do fit, because an ASCII first character keeps them below 0x80000000. */
#define kAudioObjectPropertyElementWildcard ((AudioObjectPropertyElement)0xFFFFFFFFu)

/* Classes */
enum {
    kAudioObjectClassID = VESK_FOURCC('a', 'o', 'b', 'j'),
    kAudioSystemObjectClassID = VESK_FOURCC('a', 's', 'y', 's'),
    kAudioPlugInClassID = VESK_FOURCC('a', 'p', 'l', 'g'),
    kAudioBoxClassID = VESK_FOURCC('a', 'b', 'o', 'x'),
    kAudioDeviceClassID = VESK_FOURCC('a', 'd', 'e', 'v'),
    kAudioStreamClassID = VESK_FOURCC('a', 's', 't', 'r'),
};

/* Every object */
enum {
    kAudioObjectPropertyBaseClass = VESK_FOURCC('b', 'c', 'l', 's'),
    kAudioObjectPropertyClass = VESK_FOURCC('c', 'l', 'a', 's'),
    kAudioObjectPropertyOwner = VESK_FOURCC('s', 't', 'd', 'v'),
    kAudioObjectPropertyName = VESK_FOURCC('l', 'n', 'a', 'm'),
    kAudioObjectPropertyManufacturer = VESK_FOURCC('l', 'm', 'a', 'k'),
    kAudioObjectPropertyOwnedObjects = VESK_FOURCC('o', 'w', 'n', 'd'),
    kAudioObjectPropertyControlList = VESK_FOURCC('c', 't', 'r', 'l'),
};

/* The system object */
enum {
    /* The same code as kAudioPlugInPropertyDeviceList; the object that is asked decides whose list
       comes back. The two UID translation selectors share a code in the same way. */
    kAudioHardwarePropertyDevices = VESK_FOURCC('d', 'e', 'v', '#'),
    kAudioHardwarePropertyDefaultInputDevice = VESK_FOURCC('d', 'I', 'n', ' '),
    kAudioHardwarePropertyDefaultOutputDevice = VESK_FOURCC('d', 'O', 'u', 't'),
    kAudioHardwarePropertyDefaultSystemOutputDevice = VESK_FOURCC('s', 'O', 'u', 't'),
    /* The UID to look up travels as qualifier data, a CFStringRef, and the answer is an object id. */
    kAudioHardwarePropertyTranslateUIDToDevice = VESK_FOURCC('u', 'i', 'd', 'd'),
};

/* Plug-ins */
enum {
    kAudioPlugInPropertyBoxList = VESK_FOURCC('b', 'o', 'x', '#'),
    kAudioPlugInPropertyDeviceList = VESK_FOURCC('d', 'e', 'v', '#'),
    kAudioPlugInPropertyTranslateUIDToDevice = VESK_FOURCC('u', 'i', 'd', 'd'),
    kAudioPlugInPropertyResourceBundle = VESK_FOURCC('r', 's', 'r', 'c'),
};

/* Boxes */
enum {
    kAudioBoxPropertyBoxUID = VESK_FOURCC('b', 'u', 'i', 'd'),
    kAudioBoxPropertyHasAudio = VESK_FOURCC('b', 'h', 'a', 'u'),
    kAudioBoxPropertyAcquired = VESK_FOURCC('b', 'x', 'o', 'n'),
    kAudioBoxPropertyDeviceList = VESK_FOURCC('b', 'd', 'v', '#'),
};

/* Devices */
enum {
    /* A string that identifies the device lastingly, unlike its AudioObjectID, which is a number
       handed out at run time; store this one in settings. */
    kAudioDevicePropertyDeviceUID = VESK_FOURCC('u', 'i', 'd', ' '),
    kAudioDevicePropertyModelUID = VESK_FOURCC('m', 'u', 'i', 'd'),
    kAudioDevicePropertyTransportType = VESK_FOURCC('t', 'r', 'a', 'n'),
    kAudioDevicePropertyRelatedDevices = VESK_FOURCC('a', 'k', 'i', 'n'),
    kAudioDevicePropertyClockDomain = VESK_FOURCC('c', 'l', 'k', 'd'),
    kAudioDevicePropertyDeviceIsAlive = VESK_FOURCC('l', 'i', 'v', 'n'),
    kAudioDevicePropertyDeviceIsRunning = VESK_FOURCC('g', 'o', 'i', 'n'),
    kAudioDevicePropertyDeviceIsRunningSomewhere = VESK_FOURCC('g', 'o', 'n', 'e'),
    kAudioDevicePropertyDeviceCanBeDefaultDevice = VESK_FOURCC('d', 'f', 'l', 't'),
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = VESK_FOURCC('s', 'f', 'l', 't'),
    /* Counted in frames, so its duration depends on the sample rate: 480 frames are 10 ms at 48000
       Hz. The stream latency selector has the same code and is told apart by the object asked. */
    kAudioDevicePropertyLatency = VESK_FOURCC('l', 't', 'n', 'c'),
    kAudioDevicePropertySafetyOffset = VESK_FOURCC('s', 'a', 'f', 't'),
    kAudioDevicePropertyIsHidden = VESK_FOURCC('h', 'i', 'd', 'n'),
    /* The number of frames between two successive zero time stamps, the pairs a driver reports
       through GetZeroTimeStamp. */
    kAudioDevicePropertyZeroTimeStampPeriod = VESK_FOURCC('r', 'i', 'n', 'g'),
    kAudioDevicePropertyPreferredChannelsForStereo = VESK_FOURCC('d', 'c', 'h', '2'),
    kAudioDevicePropertyNominalSampleRate = VESK_FOURCC('n', 's', 'r', 't'),
    kAudioDevicePropertyAvailableNominalSampleRates = VESK_FOURCC('n', 's', 'r', '#'),
    kAudioDevicePropertyStreams = VESK_FOURCC('s', 't', 'm', '#'),
    /* The value is an AudioBufferList of variable length, with one buffer per stream in the scope,
       so ask for the size before fetching it. */
    kAudioDevicePropertyStreamConfiguration = VESK_FOURCC('s', 'l', 'a', 'y'),
    kAudioDevicePropertyBufferFrameSize = VESK_FOURCC('f', 's', 'i', 'z'),
    kAudioDevicePropertyBufferFrameSizeRange = VESK_FOURCC('f', 's', 'z', '#'),
    /* The value is the process id of the owner with exclusive access, or -1 when nobody has it. */
    kAudioDevicePropertyHogMode = VESK_FOURCC('o', 'i', 'n', 'k'),
    kAudioDevicePropertyProcessorOverload = VESK_FOURCC('o', 'v', 'e', 'r'),
};

enum {
    kAudioDeviceTransportTypeUnknown = 0,
    kAudioDeviceTransportTypeBuiltIn = VESK_FOURCC('b', 'l', 't', 'n'),
    kAudioDeviceTransportTypeUSB = VESK_FOURCC('u', 's', 'b', ' '),
    kAudioDeviceTransportTypeVirtual = VESK_FOURCC('v', 'i', 'r', 't'),
};

/* Streams */
enum {
    kAudioStreamPropertyIsActive = VESK_FOURCC('s', 'a', 'c', 't'),
    /* 0 stands for output and 1 for input. */
    kAudioStreamPropertyDirection = VESK_FOURCC('s', 'd', 'i', 'r'),
    kAudioStreamPropertyTerminalType = VESK_FOURCC('t', 'e', 'r', 'm'),
    /* Channels count from 1: after a first stereo stream that starts at 1, the next stream starts
       at 3. */
    kAudioStreamPropertyStartingChannel = VESK_FOURCC('s', 'c', 'h', 'n'),
    kAudioStreamPropertyLatency = VESK_FOURCC('l', 't', 'n', 'c'),
    kAudioStreamPropertyVirtualFormat = VESK_FOURCC('s', 'f', 'm', 't'),
    kAudioStreamPropertyPhysicalFormat = VESK_FOURCC('p', 'f', 't', ' '),
    /* An array of AudioStreamRangedDescription, whereas the current format is a single
       AudioStreamBasicDescription. */
    kAudioStreamPropertyAvailableVirtualFormats = VESK_FOURCC('s', 'f', 'm', 'a'),
    kAudioStreamPropertyAvailablePhysicalFormats = VESK_FOURCC('p', 'f', 't', 'a'),
};

enum {
    kAudioStreamTerminalTypeUnknown = 0,
    kAudioStreamTerminalTypeMicrophone = VESK_FOURCC('m', 'i', 'c', 'r'),
    kAudioStreamTerminalTypeSpeaker = VESK_FOURCC('s', 'p', 'k', 'r'),
};

/* ---- Status codes ---- */
enum {
    /* Success is 0 alone. The error codes are positive as OSStatus values, since their first
       character is ASCII, so a test for a negative status misses all of them; compare with 0
       instead. */
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = VESK_FOURCC('s', 't', 'o', 'p'),
    kAudioHardwareUnspecifiedError = VESK_FOURCC('w', 'h', 'a', 't'),
    kAudioHardwareUnknownPropertyError = VESK_FOURCC('w', 'h', 'o', '?'),
    kAudioHardwareBadPropertySizeError = VESK_FOURCC('!', 's', 'i', 'z'),
    kAudioHardwareIllegalOperationError = VESK_FOURCC('n', 'o', 'p', 'e'),
    kAudioHardwareBadObjectError = VESK_FOURCC('!', 'o', 'b', 'j'),
    kAudioHardwareBadDeviceError = VESK_FOURCC('!', 'd', 'e', 'v'),
    kAudioHardwareBadStreamError = VESK_FOURCC('!', 's', 't', 'r'),
    kAudioHardwareUnsupportedOperationError = VESK_FOURCC('u', 'n', 'o', 'p'),
    kAudioDeviceUnsupportedFormatError = VESK_FOURCC('!', 'd', 'a', 't'),
    kAudioDevicePermissionsError = VESK_FOURCC('!', 'h', 'o', 'g'),
};

CF_EXTERN_C_END

#endif
