#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include <CoreAudio/AudioHardware.h>

namespace vesk {

// What the audio engine needs of the audio devices, one call per platform operation. The engine
// reaches devices only through this, so tests can run its capture and playback steps as plain
// function calls against a scripted set of devices, without threads or real time.
//
// Failures answer what a failed property read gives the engine: 0, an empty text or an empty list.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    virtual AudioObjectID deviceForUid(const std::string& uid) = 0;  // 0 for an unknown UID
    virtual std::vector<AudioObjectID> devices() = 0;                // in the system's order
    virtual AudioObjectID defaultInputDevice() = 0;
    virtual bool hasInputStreams(AudioObjectID device) = 0;
    virtual std::uint32_t inputChannels(AudioObjectID device) = 0;  // of all its input streams; 0 when unknown
    virtual std::string deviceUid(AudioObjectID device) = 0;   // UTF-8, at most 255 bytes
    virtual std::string deviceName(AudioObjectID device) = 0;  // UTF-8, at most 255 bytes
    virtual std::vector<AudioValueRange> availableNominalRates(AudioObjectID device) = 0;
    virtual double nominalRate(AudioObjectID device) = 0;  // 0 when it cannot be read
    virtual OSStatus setNominalRate(AudioObjectID device, double rate) = 0;
    virtual std::uint32_t bufferFrameSize(AudioObjectID device) = 0;  // 0 when it cannot be read
    virtual OSStatus setHogMode(AudioObjectID device, pid_t owner) = 0;  // -1 releases

    virtual OSStatus createIOProc(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                  AudioDeviceIOProcID* id) = 0;
    virtual OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID id) = 0;
    virtual OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID id) = 0;
    // Returns once a call of the procedure in progress has finished.
    virtual OSStatus stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) = 0;

    // The engine's own process id, for hog mode.
    virtual pid_t processId() = 0;
    // Waits between reads of a rate that is being changed.
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

// The devices of the stand-in audio server, through the HAL client library.
AudioBackend& HalAudioBackend();

}  // namespace vesk
