/*
 * Smooths each tick's readings with state kept between calls, and packs the results into one JSON
 * object.
 */
#include "RuntimeMeters.h"

#include <algorithm>
#include <cmath>

namespace vesk {

double RuntimeMeters::updateLevel(float peak)
{
    if (peak > peak_)
        peak_ = peak_ + (peak - peak_) * 0.45f;
    else
        peak_ = peak_ * 0.9f;
    // From silence, a peak of 0.5 moves peak_ to 0.225, x to 0.3375 and the level to about 52.
    const double x = std::clamp(static_cast<double>(peak_) * 1.5, 0.0, 1.0);
    return std::pow(x, 0.6) * 100.0;
}

double RuntimeMeters::updateBufferDelay(double delayMs)
{
    // Zero means no estimate yet, so the first is taken whole; after 100, a reading of 150 gives
    // 110.
    if (bufferDelayMs_ <= 0.0)
        bufferDelayMs_ = delayMs;
    else
        bufferDelayMs_ = bufferDelayMs_ + (delayMs - bufferDelayMs_) * 0.2;
    return bufferDelayMs_;
}

nlohmann::json MakeRuntimeParamsPayload(double level, double totalMs, double bufMs, nlohmann::json micTest,
                                        std::uint64_t underflows)
{
    return {{"meter", {{"inputPeak", level}, {"outputPeak", level}}},
            {"delay", {{"totalMs", totalMs}, {"bufMs", bufMs}}},
            {"micTest", std::move(micTest)},
            {"playback", {{"underflows", underflows}}}};
}

}  // namespace vesk
