#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace vesk {

// The main loop's smoothing of the level meter and the buffer delay, one update per 50 ms tick.
class RuntimeMeters {
public:
    // Feeds the tick's post-processing peak (fast attack, slow release) and returns the level,
    // a number from 0 to 100.
    double updateLevel(float peak);
    // Feeds the tick's delay estimate in ms and returns the smoothed value.
    double updateBufferDelay(double delayMs);

    float smoothedPeak() const { return peak_; }
    double bufferDelayMs() const { return bufferDelayMs_; }

private:
    float peak_ = 0.0f;
    double bufferDelayMs_ = 0.0;
};

// The payload of the "runtimeParams" event. "playback"."underflows" counts the times the virtual
// microphone's playback ran dry since the engine started (each one a gap of silence).
nlohmann::json MakeRuntimeParamsPayload(double level, double totalMs, double bufMs, nlohmann::json micTest,
                                        std::uint64_t underflows = 0);

}  // namespace vesk
