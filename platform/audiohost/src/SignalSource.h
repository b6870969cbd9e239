// The signal of a simulated microphone: a generator or a WAV file, at the device's current rate.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <memory>
#include <string>
#include <vector>

#include "audiohost/HostConfig.h"

namespace vesk::audiohost {

class SignalSource {
public:
    // Reads a WAV file once here; nothing on failure, with the reason in `error`.
    static std::unique_ptr<SignalSource> create(const SourceConfig& config, UInt32 channels, std::string& error);
    virtual ~SignalSource() = default;
    // Prepares for a rate and starts over; may allocate (WAV files are resampled here).
    virtual void prepare(double sampleRate) = 0;
    // Next frames, interleaved. Real-time safe.
    virtual void render(float* out, UInt32 frames) noexcept = 0;
};

// A WAV file as float frames with the given channel count (mono spread, extra channels dropped, missing
// ones silent), at the file's rate. False with a reason when it cannot be read.
bool readWavFile(const std::string& path, UInt32 channels, std::vector<float>& frames, double& fileRate,
                 std::string& error);
// Interleaved frames converted from one rate to another (medium-quality sinc).
bool resampleFrames(const std::vector<float>& in, UInt32 channels, double from, double to, std::vector<float>& out,
                    std::string& error);

}  // namespace vesk::audiohost
