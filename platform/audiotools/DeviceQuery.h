#pragma once
#include <CoreAudio/AudioHardware.h>

#include <optional>
#include <string>
#include <vector>

// Small property readers shared by the audio tools.
namespace vesk::audiotools {

std::vector<AudioObjectID> deviceIDs();
std::optional<std::string> stringProperty(AudioObjectID object, AudioObjectPropertySelector selector);
AudioObjectID findDevice(const std::string& uid);
AudioObjectID defaultInputDevice();
UInt32 channelCount(AudioObjectID device, AudioObjectPropertyScope scope);
double nominalRate(AudioObjectID device);
std::vector<AudioValueRange> availableRates(AudioObjectID device);
UInt32 bufferFrameSize(AudioObjectID device);
OSStatus setNominalRate(AudioObjectID device, double rate);

// noErr when the audio server answers; its refusal otherwise (kAudioHardwareNotRunningError when
// none serves the folder).
OSStatus reachServer();
// What a refused request means to the person at the terminal, with its code for a report.
std::string statusText(OSStatus status);

// Blocks SIGINT and SIGTERM for every thread started afterwards; waitForStop then returns on one
// of them or after `seconds` (0: no limit).
void blockStopSignals();
void waitForStop(double seconds);

}  // namespace vesk::audiotools
