#pragma once

#include <cmath>

// Small scalar helpers shared by the dynamics and reverb modules. Everything here is inline
// arithmetic, safe on the audio thread.
namespace signalmath {

constexpr double kPi = 3.14159265358979323846;

inline float clampf(float x, float lo, float hi) noexcept { return x < lo ? lo : (x > hi ? hi : x); }

inline float dbToLin(float db) noexcept { return std::pow(10.0f, db / 20.0f); }

// 20 log10 with a floor on the linear value, so silence reads as a finite level.
inline float linToDb(float x, float floorLin = 1e-12f) noexcept { return 20.0f * std::log10(x > floorLin ? x : floorLin); }

// One-pole smoothing coefficient for a time constant in milliseconds.
inline float msToCoeff(float ms, float sampleRate, float minMs = 1e-4f) noexcept {
    const float t = ms > minMs ? ms : minMs;
    return static_cast<float>(std::exp(-1.0 / (static_cast<double>(t) * 0.001 * sampleRate)));
}

// s^2 (3 - 2 s) with s the position of x between e0 and e1; a step at e1 when the edges meet.
inline float smoothstep(float e0, float e1, float x) noexcept {
    if (e0 >= e1) return x >= e1 ? 1.0f : 0.0f;
    const float s = clampf((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return s * s * (3.0f - 2.0f * s);
}

// The same curve on an already normalised value.
inline float smoothstep01(float s) noexcept {
    s = clampf(s, 0.0f, 1.0f);
    return s * s * (3.0f - 2.0f * s);
}

// Two channels' levels as one: the larger when the channels are linked, else their average.
inline float stereoLevel(float a, float b, bool link) noexcept { return link ? (a > b ? a : b) : 0.5f * (a + b); }

}  // namespace signalmath
