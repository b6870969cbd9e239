#pragma once

#include <cmath>

#include "SignalMath.h"

// Second-order sections in transposed direct form II and the fourth-order Linkwitz-Riley split
// built from them. Coefficients are designed in double precision, run in single precision.

struct BiquadCoeffs {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

struct BiquadState {
    float z1 = 0.0f, z2 = 0.0f;
};

inline float processBiquad(const BiquadCoeffs& c, BiquadState& s, float x) noexcept {
    const float y = c.b0 * x + s.z1;
    s.z1 = c.b1 * x - c.a1 * y + s.z2;
    s.z2 = c.b2 * x - c.a2 * y;
    return y;
}

enum class BiquadKind { LowPass, HighPass, BandPass };

// Cookbook designs normalised by a0; the band-pass has a 0 dB peak at the centre.
inline BiquadCoeffs designBiquad(BiquadKind kind, double sampleRate, double freq, double q) noexcept {
    const double w0 = 2.0 * signalmath::kPi * freq / sampleRate;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    double b0 = 0, b1 = 0, b2 = 0;
    switch (kind) {
    case BiquadKind::LowPass:
        b0 = (1.0 - cw) / 2.0;
        b1 = 1.0 - cw;
        b2 = b0;
        break;
    case BiquadKind::HighPass:
        b0 = (1.0 + cw) / 2.0;
        b1 = -(1.0 + cw);
        b2 = b0;
        break;
    case BiquadKind::BandPass:
        b0 = alpha;
        b1 = 0.0;
        b2 = -alpha;
        break;
    }
    BiquadCoeffs c;
    c.b0 = static_cast<float>(b0 / a0);
    c.b1 = static_cast<float>(b1 / a0);
    c.b2 = static_cast<float>(b2 / a0);
    c.a1 = static_cast<float>(-2.0 * cw / a0);
    c.a2 = static_cast<float>((1.0 - alpha) / a0);
    return c;
}

// Two cascaded Butterworth low-pass sections and two high-pass sections at the same frequency:
// low + high is an all-pass copy of the input, so an untouched split recombines without colour.
struct LinkwitzRileyCrossover {
    BiquadCoeffs lowCoeffs, highCoeffs;
    BiquadState low1, low2, high1, high2;

    void design(double sampleRate, double freq) noexcept {
        const double q = 1.0 / std::sqrt(2.0);
        lowCoeffs = designBiquad(BiquadKind::LowPass, sampleRate, freq, q);
        highCoeffs = designBiquad(BiquadKind::HighPass, sampleRate, freq, q);
    }
    void reset() noexcept { low1 = low2 = high1 = high2 = BiquadState{}; }
    void split(float x, float& low, float& high) noexcept {
        low = processBiquad(lowCoeffs, low2, processBiquad(lowCoeffs, low1, x));
        high = processBiquad(highCoeffs, high2, processBiquad(highCoeffs, high1, x));
    }
};
