#pragma once

// Test material for the end-to-end runs and the engine benchmark: speech synthesised with
// espeak-ng, stationary pink noise, float WAV files, and the analysis that lines a recording up
// with its source.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::test {

inline constexpr int kTestRate = 48000;

// A mono take at 48 kHz: phrases with pauses between them, and noise under all of it.
struct TestTake {
    std::vector<float> speech;  // the phrases alone, peak 0.5
    std::vector<float> noise;   // pink noise at the requested RMS
    std::vector<float> mix;     // speech + noise, what the microphone plays
};

// Synthesises the phrases with espeak-ng into workDir (nothing when it cannot run), resampled to
// 48 kHz, each followed by pauseSeconds of silence, and adds pink noise at noiseDbfs RMS.
TestTake MakeTestTake(const std::filesystem::path& workDir, const std::vector<std::string>& phrases,
                      double pauseSeconds, double noiseDbfs, std::uint32_t seed = 1);

// Pink noise (-3 dB per octave) scaled to the RMS level.
std::vector<float> PinkNoise(std::size_t samples, double rmsDbfs, std::uint32_t seed);

bool WriteWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int rate, int channels);
// Interleaved samples; rate and channels of the file.
bool ReadWav(const std::filesystem::path& path, std::vector<float>& interleaved, int& rate, int& channels);
// Channel c of an interleaved signal.
std::vector<float> ChannelOf(const std::vector<float>& interleaved, int channels, int c);

double RmsDb(const float* samples, std::size_t n);

// The lag k in [0, period) that best matches y[n] to the looped source x[(n + k) mod period],
// by cross-correlation over the second of y from `start` (or what is left of y). x holds one period.
std::size_t LoopLag(const std::vector<float>& x, const std::vector<float>& y, std::size_t start = 0);
// Where the loudest whole second of y starts: a quiet second (the long pause of a loop) matches
// the source anywhere.
std::size_t LoudestSecond(const std::vector<float>& y);

// How well y follows the looped source x after alignment: y is cut into windows; each one is
// matched to x at the best whole-sample lag near the previous window's (starting from `lag`),
// refined to the fraction of a sample that leaves the least error, and compared with x at exactly
// that delay: an ideal delay (windowed sinc), or the engine's own Catmull-Rom interpolation, which
// leaves out the interpolator's error and so shows what else differs.
enum class Reference { IdealDelay, CatmullRom };
struct Alignment {
    double signalToErrorDb = 0;  // over every window with signal
    double worstWindowDb = 0;
    std::size_t windows = 0;
    std::size_t zeroRuns = 0;    // stretches of 64 or more exact zeros in y: gaps
    // Per window of y: reference and error energy (a quiet window has a reference energy of 0).
    std::vector<double> windowSignal;
    std::vector<double> windowError;
    // Signal to error over the windows that pass `floorDb` each, and how many did not.
    double cleanSignalToErrorDb(double floorDb, std::size_t& failed) const;
};
Alignment CompareWithSource(const std::vector<float>& x, const std::vector<float>& y, std::size_t lag,
                            Reference reference, std::size_t window = 960);

// The lag in [minLag, maxLag] (samples, refined to a fraction) at which delayed[k] best matches
// reference[k - lag], by cross-correlation.
double BestLag(const std::vector<float>& reference, const std::vector<float>& delayed, long minLag, long maxLag);

// Samples of the source whose 20 ms neighbourhood of clean speech is below -70 dBFS: the pauses.
std::vector<bool> PauseMask(const std::vector<float>& speech);

}  // namespace vesk::test
