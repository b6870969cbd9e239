#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class PluginProcessor;

// Synthetic signals, block-wise runners and level measures shared by the processor tests.
// Buffers are interleaved float, as the processors take them.
namespace sig {

constexpr int kRate = 48000;

// A block-processing call: (buffer, frames, channels).
using BlockFn = std::function<void(float*, unsigned, unsigned)>;

// A block-processing call that runs one processor module.
BlockFn runner(PluginProcessor& processor);

// Processes `data` in consecutive blocks of `block` frames (the last one shorter).
void runBlocks(const BlockFn& fn, std::vector<float>& data, unsigned channels, unsigned block);

// Interleaved signal of `frames` frames where every channel carries f(frame index).
std::vector<float> make(std::size_t frames, unsigned channels, const std::function<float(std::size_t)>& f);

float sine(std::size_t n, double freq, double amp, double phase = 0.0);

// Deterministic white noise in -1..1.
class Noise {
public:
    explicit Noise(unsigned seed = 1) : state_(seed * 2654435761u + 1u) {}
    float next();

private:
    unsigned state_;
};

// A voiced, speech-like tone: a 140 Hz harmonic series (1/h amplitudes up to 4 kHz) under a
// 4 Hz syllable envelope that never falls below `floorRatio` of the peak. Peak amplitude about
// `amp`; RMS about 9.2 dB below it (floorRatio 0.35).
float speechLike(std::size_t n, double amp, double floorRatio = 0.35);

// speechLike in phrases: 1.6 s voiced, then 0.4 s of digital silence, every 2 s (10 ms ramps).
float speechPhrases(std::size_t n, double amp);

float dbToLin(double db);
double linToDb(double lin);

// Root mean square / peak of one channel over frames [from, to).
double rms(const std::vector<float>& data, unsigned channels, unsigned channel, std::size_t from, std::size_t to);
double peak(const std::vector<float>& data, unsigned channels, unsigned channel, std::size_t from, std::size_t to);

// One channel filtered by a fourth-order band-pass (two cookbook sections) between lo and hi Hz;
// lo <= 0 gives a low-pass at hi, hi <= 0 a high-pass at lo.
std::vector<float> bandFiltered(const std::vector<float>& data, unsigned channels, unsigned channel, double lo, double hi);

// Whether every sample is finite.
bool allFinite(const std::vector<float>& data);

// Sets flush-to-zero and denormals-are-zero on this thread for the scope (the processor interface
// does the same for every block it processes).
class ScopedFlushDenormals {
public:
    ScopedFlushDenormals();
    ~ScopedFlushDenormals();

private:
    unsigned saved_;
};

// Case names for parameterised tests over (block size, channels).
struct BlockCase {
    unsigned block;
    unsigned channels;
};
std::string blockCaseName(const BlockCase& c);
// Block sizes that are and are not multiples of 480, each with 1 and 2 channels.
std::vector<BlockCase> standardBlockCases();

}  // namespace sig
