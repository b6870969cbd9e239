#pragma once

// Synthetic test signals and measurements for the processor tests (header-only, so the chain-host
// tests can use them too). Every generator is deterministic.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vesk::test {

constexpr double kPi = 3.14159265358979323846;

// Uniform white noise in -1..1 from a linear congruential generator.
class Lcg {
public:
    explicit Lcg(std::uint32_t seed) : state_(seed) {}
    double next() {
        state_ = state_ * 1664525u + 1013904223u;
        return (static_cast<double>(state_ >> 8) / double(1u << 24)) * 2.0 - 1.0;
    }

private:
    std::uint32_t state_;
};

// Pink noise (Paul Kellet's economy filter), scaled to the given RMS.
inline std::vector<float> pinkNoise(std::size_t frames, double rms, std::uint32_t seed = 12345) {
    std::vector<float> out(frames);
    Lcg rng(seed);
    double b0 = 0, b1 = 0, b2 = 0;
    for (auto& s : out) {
        const double white = rng.next();
        b0 = 0.99765 * b0 + white * 0.0990460;
        b1 = 0.96300 * b1 + white * 0.2965164;
        b2 = 0.57000 * b2 + white * 1.0526913;
        s = static_cast<float>(b0 + b1 + b2 + white * 0.1848);
    }
    double sum = 0;
    for (float s : out) sum += double(s) * s;
    const double scale = rms / std::sqrt(sum / double(std::max<std::size_t>(out.size(), 1)));
    for (auto& s : out) s = static_cast<float>(s * scale);
    return out;
}

// A voiced, speech-like signal: a glottal-like harmonic series (f0 gliding around 140 Hz) shaped
// by three vowel formants that move from syllable to syllable, in syllables of about 180 ms with
// short gaps, at roughly the given peak level.
inline std::vector<float> speechLike(std::size_t frames, double sampleRate, double peak = 0.3) {
    struct Vowel {
        double f1, f2, f3;
    };
    static const Vowel vowels[] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410},
                                   {300, 870, 2240}};
    std::vector<float> out(frames, 0.0f);
    double phase = 0.0;
    const double syllable = 0.23 * sampleRate;  // 180 ms voiced + 50 ms gap
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / sampleRate;
        const double pos = std::fmod(double(i), syllable) / syllable;
        const auto index = static_cast<std::size_t>(double(i) / syllable);
        const Vowel& v = vowels[index % 5];
        const double voiced = pos < 0.78 ? std::sin(kPi * pos / 0.78) : 0.0;
        const double f0 = 140.0 * (1.0 + 0.08 * std::sin(2 * kPi * 3.1 * t)) * (1.0 + 0.05 * ((index % 3) - 1.0));
        phase += 2 * kPi * f0 / sampleRate;
        if (phase > 2 * kPi) phase -= 2 * kPi;
        double s = 0.0;
        for (int h = 1; h * f0 < std::min(4000.0, 0.45 * sampleRate); ++h) {
            const double f = h * f0;
            auto formant = [f](double fc, double bw) { return 1.0 / (1.0 + ((f - fc) / bw) * ((f - fc) / bw)); };
            const double gain = (formant(v.f1, 90) + 0.7 * formant(v.f2, 120) + 0.4 * formant(v.f3, 160) + 0.02) / h;
            s += gain * std::sin(h * phase);
        }
        out[i] = static_cast<float>(s * voiced);
    }
    float maxAbs = 0.0f;
    for (float s : out) maxAbs = std::max(maxAbs, std::fabs(s));
    if (maxAbs > 0.0f) {
        for (auto& s : out) s = static_cast<float>(s / maxAbs * peak);
    }
    return out;
}

inline std::vector<float> sine(std::size_t frames, double freq, double sampleRate, double amplitude) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(amplitude * std::sin(2 * kPi * freq * i / sampleRate));
    return out;
}

inline std::vector<float> mix(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

// Interleaves one mono signal into `channels` identical channels, or two signals into stereo.
inline std::vector<float> interleave(const std::vector<float>& mono, unsigned channels) {
    std::vector<float> out(mono.size() * channels);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = mono[i];
    }
    return out;
}

inline std::vector<float> channel(const std::vector<float>& interleaved, unsigned channels, unsigned c) {
    std::vector<float> out(interleaved.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + c];
    return out;
}

inline double rms(const float* x, std::size_t n) {
    if (n == 0) return 0.0;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(n));
}

inline double rms(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    end = std::min(end, x.size());
    return begin < end ? rms(x.data() + begin, end - begin) : 0.0;
}

inline double toDb(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// Largest sample-to-sample step in [begin, end).
inline double maxStep(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    double worst = 0.0;
    end = std::min(end, x.size());
    for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i) {
        worst = std::max(worst, std::fabs(double(x[i]) - double(x[i - 1])));
    }
    return worst;
}

// Longest run of exact zeros in [begin, end).
inline std::size_t longestZeroRun(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    std::size_t best = 0, run = 0;
    end = std::min(end, x.size());
    for (std::size_t i = begin; i < end; ++i) {
        run = x[i] == 0.0f ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// The lag (0..maxLag) at which `out` best matches `in` by normalised cross-correlation over
// [begin, end) of `out`.
inline std::size_t bestLag(const std::vector<float>& in, const std::vector<float>& out, std::size_t maxLag,
                           std::size_t begin, std::size_t end) {
    std::size_t best = 0;
    double bestScore = -2.0;
    end = std::min(end, out.size());
    for (std::size_t lag = 0; lag <= maxLag && lag <= begin; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const double x = in[i - lag], y = out[i];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double score = xy / std::sqrt(std::max(xx * yy, 1e-30));
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// The RMS gain (output/input, linear) of a sine after a settling time, measured over whole
// periods as far as possible.
inline double sineGain(const std::vector<float>& in, const std::vector<float>& out, std::size_t settle) {
    return rms(out, settle, out.size()) / std::max(rms(in, settle, in.size()), 1e-30);
}

}  // namespace vesk::test
