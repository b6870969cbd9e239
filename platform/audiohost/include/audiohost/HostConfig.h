// The audio server's configuration: its simulated hardware devices and the buffer size of the
// devices its plug-ins publish. Read from JSON; errors come back as text, nothing throws.
//
//   {
//     "driverBufferFrameSize": 512,            // plug-in devices, 64..4096
//     "defaultInput": "<uid>",                 // first default input unless the server remembers one
//     "devices": [
//       { "type": "microphone" | "sink", "uid": "...", "name": "...", "manufacturer": "...",
//         "modelUID": "...", "transport": "usb" | "builtin" | "virtual" | "unknown",
//         "channels": 1, "sampleRates": [44100, 48000] or "sampleRateRanges": [[8000, 96000]],
//         "nominalSampleRate": 48000, "bufferFrameSize": 512, "driftPpm": 0, "rateChangeLagMs": 0,
//         "source": { "type": "sine", "frequency": 440, "amplitude": 0.25 }   // microphones only
//                   { "type": "noise", "amplitude": 0.25, "seed": 1 }
//                   { "type": "clicks", "intervalMs": 500, "amplitude": 0.25 }
//                   { "type": "silence" }
//                   { "type": "wav", "path": "speech.wav", "loop": true }   // relative to the file
//       } ]
//   }
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::audiohost {

// What feeds a simulated microphone.
struct SourceConfig {
    enum class Kind { Sine, Noise, Silence, Clicks, Wav };
    Kind kind = Kind::Sine;
    double frequency = 440.0;   // sine, Hz
    double amplitude = 0.25;    // sine, noise, clicks: peak, linear
    double intervalMs = 500.0;  // clicks: one single-sample click per interval
    uint32_t seed = 1;          // noise
    std::filesystem::path path; // wav: read with libsndfile, resampled to the device's rate
    bool loop = true;           // wav: start over at the end, else silence
};

struct SimulatedDeviceConfig {
    enum class Kind { Microphone, Sink };
    Kind kind = Kind::Microphone;
    std::string uid;
    std::string name;
    std::string manufacturer = "VESK";
    std::string modelUID;
    UInt32 transportType = kAudioDeviceTransportTypeUSB;
    UInt32 channels = 1;
    std::vector<AudioValueRange> sampleRateRanges;  // in order; the nominal rate must fall in one
    double nominalSampleRate = 48000.0;
    UInt32 bufferFrameSize = 512;                   // 64..4096, fixed
    double driftPpm = 0.0;                          // device clock against the host clock
    double rateChangeLagMs = 0.0;                   // a rate set takes effect this long after it was made
    SourceConfig source;                            // microphones only
};

struct HostConfig {
    std::vector<SimulatedDeviceConfig> devices;
    UInt32 driverBufferFrameSize = 512;  // buffer size of plug-in devices
    std::optional<std::string> defaultInputUID;

    // With no configuration: one simulated USB microphone of the supported model.
    static HostConfig defaults();
};

inline constexpr UInt32 kMinBufferFrameSize = 64;
inline constexpr UInt32 kMaxBufferFrameSize = 4096;

// Parses configuration text. On failure: nothing, with the reason in `error`. Relative WAV paths are
// taken from `baseFolder`.
std::optional<HostConfig> parseHostConfig(const std::string& jsonText, const std::filesystem::path& baseFolder,
                                          std::string& error);
std::optional<HostConfig> loadHostConfig(const std::filesystem::path& file, std::string& error);

}  // namespace vesk::audiohost
