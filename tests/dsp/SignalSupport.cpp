/*
 * Generates test signals, feeds them through a processor in blocks of a chosen size and measures
 * the result. A test fills an interleaved buffer with make and one of the per-sample generators,
 * wraps a processor with runner, and lets runBlocks overwrite the buffer in place, so a copy is
 * needed beforehand to compare input with output. The level measures and bandFiltered then pick
 * one channel out of the interleaved data. Generators other than Noise depend only on the sample
 * index and kRate, so block size cannot alter them.
 */
#include "SignalSupport.h"

#include <algorithm>
#include <cmath>

#include "CrossoverFilter.h"
#include "PluginProcessor.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace sig {

// Captures the processor by reference, so it must outlive the returned function.
BlockFn runner(PluginProcessor& processor) {
    return [&processor](float* b, unsigned n, unsigned c) { processor.process(b, n, c); };
}

void runBlocks(const BlockFn& fn, std::vector<float>& data, unsigned channels, unsigned block) {
    const std::size_t frames = data.size() / channels;
    for (std::size_t start = 0; start < frames; start += block) {
        // 1000 frames in blocks of 480 give calls of 480, 480 and 40; a block of 0 would never
        // advance.
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(block, frames - start));
        fn(data.data() + start * channels, n, channels);
    }
}

std::vector<float> make(std::size_t frames, unsigned channels, const std::function<float(std::size_t)>& f) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // Called once per frame, in order, so a stateful source such as Noise puts the same sample
        // in every channel.
        const float v = f(i);
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

float sine(std::size_t n, double freq, double amp, double phase) {
    return static_cast<float>(amp * std::sin(2.0 * M_PI * freq * static_cast<double>(n) / kRate + phase));
}

float Noise::next() {
    state_ = state_ * 1664525u + 1013904223u;
    // Keeps the upper 24 bits, since the low bits of such a generator repeat quickly. The result
    // reaches -1 but stays just below 1.
    return static_cast<float>(static_cast<double>(state_ >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0);
}

float speechLike(std::size_t n, double amp, double floorRatio) {
    const double t = static_cast<double>(n) / kRate;
    // Phase of a 140 Hz fundamental with a slow 3 % vibrato (the integral of its frequency).
    const double cycles = 140.0 * t - 140.0 * 0.03 / (2.0 * M_PI * 0.7) * std::cos(2.0 * M_PI * 0.7 * t);
    double v = 0.0, norm = 0.0;
    // Stops at harmonic 28 (3920 Hz). The h * 0.5 phase offset keeps the harmonics from all lining
    // up.
    for (int h = 1; h * 140.0 < 4000.0; ++h) {
        v += std::sin(2.0 * M_PI * cycles * h + h * 0.5) / h;
        norm += 1.0 / h;
    }
    const double env = floorRatio + (1.0 - floorRatio) * 0.5 * (1.0 - std::cos(2.0 * M_PI * 4.0 * t));
    return static_cast<float>(amp * env * v / norm * 2.14);
}

float speechPhrases(std::size_t n, double amp) {
    const double t = std::fmod(static_cast<double>(n) / kRate, 2.0);
    const double ramp = 0.01;
    double gate = 0.0;
    // Rises over the first 10 ms and falls over the last: t = 0.005 and t = 1.595 both give 0.5.
    if (t < 1.6) gate = std::min({1.0, t / ramp, (1.6 - t) / ramp});
    return gate > 0.0 ? static_cast<float>(gate) * speechLike(n, amp) : 0.0f;
}

float dbToLin(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }
// The floor makes silence read as -400 dB instead of minus infinity.
double linToDb(double lin) { return 20.0 * std::log10(std::max(lin, 1e-20)); }

double rms(const std::vector<float>& data, unsigned channels, unsigned channel, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double v = data[i * channels + channel];
        sum += v * v;
    }
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

double peak(const std::vector<float>& data, unsigned channels, unsigned channel, std::size_t from, std::size_t to) {
    double p = 0.0;
    for (std::size_t i = from; i < to; ++i) p = std::max(p, static_cast<double>(std::fabs(data[i * channels + channel])));
    return p;
}

std::vector<float> bandFiltered(const std::vector<float>& data, unsigned channels, unsigned channel, double lo, double hi) {
    // Butterworth Q: each section is 3 dB down at its corner, so the identical pair is 6 dB down
    // there. With neither corner given, the channel passes through unfiltered.
    const double q = 1.0 / std::sqrt(2.0);
    std::vector<BiquadCoeffs> sections;
    if (lo > 0) {
        const auto hp = designBiquad(BiquadKind::HighPass, kRate, lo, q);
        sections.push_back(hp);
        sections.push_back(hp);
    }
    if (hi > 0) {
        const auto lp = designBiquad(BiquadKind::LowPass, kRate, hi, q);
        sections.push_back(lp);
        sections.push_back(lp);
    }
    std::vector<BiquadState> states(sections.size());
    const std::size_t frames = data.size() / channels;
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float v = data[i * channels + channel];
        for (std::size_t s = 0; s < sections.size(); ++s) v = processBiquad(sections[s], states[s], v);
        out[i] = v;
    }
    return out;
}

bool allFinite(const std::vector<float>& data) {
    return std::all_of(data.begin(), data.end(), [](float v) { return std::isfinite(v); });
}

#if defined(__x86_64__) || defined(__i386__)
// Keeps the whole control register, so the destructor also brings back rounding and exception
// settings; 0x8000 is flush-to-zero and 0x0040 denormals-are-zero.
ScopedFlushDenormals::ScopedFlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
ScopedFlushDenormals::~ScopedFlushDenormals() { _mm_setcsr(saved_); }
#else
ScopedFlushDenormals::ScopedFlushDenormals() : saved_(0) {}
ScopedFlushDenormals::~ScopedFlushDenormals() = default;
#endif

std::string blockCaseName(const BlockCase& c) {
    return "block" + std::to_string(c.block) + "_" + (c.channels == 1 ? std::string("mono") : std::string("stereo"));
}

std::vector<BlockCase> standardBlockCases() {
    std::vector<BlockCase> cases;
    for (unsigned block : {64u, 480u, 512u, 1000u})
        for (unsigned ch : {1u, 2u}) cases.push_back({block, ch});
    return cases;
}

}  // namespace sig
