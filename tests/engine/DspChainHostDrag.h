#pragma once
// A parameter dragged while audio runs, as a slider does: the signal, the changes and the
// measure shared by the single-threaded and the threaded drag tests of the chain host.
//
// The chain is near-transparent for the test signal (an equaliser at +-1 dB away from it, a
// compressor above it, a limiter with 3 ms of look-ahead above it), so its output must follow the
// input delayed by the chain's fixed delay. A block let through unprocessed would arrive early by
// that delay; a restarted stage would open a gap or click.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::test::drag {

constexpr int kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr std::uint32_t kBlock = 480;                  // 10 ms: one change per block
constexpr std::size_t kBlocks = 1000;                  // 10 s of audio
constexpr double kLookaheadMs = 3.0;
constexpr std::uint32_t kDelayFrames = 144;            // the limiter's look-ahead at 48 kHz

// Two unrelated low tones, so that no delay lines the signal up with itself.
inline float input(std::int64_t frame, unsigned channel) {
    if (frame < 0) return 0.0f;
    const double t = static_cast<double>(frame) / kRate;
    const double a = 0.22 * std::sin(2.0 * 3.14159265358979 * 173.0 * t + channel);
    const double b = 0.18 * std::sin(2.0 * 3.14159265358979 * 311.0 * t);
    return static_cast<float>(a + b);
}

inline void fillBlock(std::vector<float>& block, std::size_t index) {
    block.resize(static_cast<std::size_t>(kBlock) * kChannels);
    const auto first = static_cast<std::int64_t>(index) * kBlock;
    for (std::uint32_t i = 0; i < kBlock; ++i) {
        for (unsigned c = 0; c < kChannels; ++c) block[i * kChannels + c] = input(first + i, c);
    }
}

// The n-th change: in place most of the time (equaliser gain and frequency, limiter release),
// and every fourth one toggles the compressor, which adds or removes a stage (built new, faded in
// or out on its own while the rest runs on).
inline std::string config(std::size_t n) {
    using nlohmann::json;
    const double gain = std::sin(static_cast<double>(n) * 0.05);  // -1..1 dB
    const double freq = 2500.0 + 200.0 * std::sin(static_cast<double>(n) * 0.013);
    json c = {{"eq_chain",
               {{"enable", 1},
                {"bands", json::array({{{"enable", 1}, {"type", "peaking"}, {"freq", freq}, {"gainDb", gain}, {"q", 1}}})}}},
              {"limiter",
               {{"enable", 1}, {"lookahead_ms", kLookaheadMs}, {"release_ms", 60.0 + static_cast<double>(n % 9) * 10.0}}}};
    if ((n / 4) % 2 == 0) c["compressor"] = {{"enable", 1}, {"threshold_db", 0}, {"ratio", 2}, {"makeup_db", 0}};
    return c.dump();
}

// What one processed block says about continuity, against the input delayed by `delay` frames.
struct BlockMeasure {
    double errorRatio = 0.0;  // rms(output - delayed input) / rms(delayed input)
    double maxStep = 0.0;     // largest sample-to-sample step, the block's first against the last before it
    bool finite = true;
};

inline BlockMeasure measure(const std::vector<float>& out, std::size_t index, std::uint32_t delay, float& last) {
    BlockMeasure m;
    double err = 0.0, ref = 0.0;
    const auto first = static_cast<std::int64_t>(index) * kBlock - delay;
    for (std::uint32_t i = 0; i < kBlock; ++i) {
        const float y = out[i * kChannels];
        if (!std::isfinite(y)) m.finite = false;
        const float x = input(first + i, 0);
        err += (y - x) * static_cast<double>(y - x);
        ref += static_cast<double>(x) * x;
        m.maxStep = std::max(m.maxStep, static_cast<double>(std::fabs(y - last)));
        last = y;
    }
    m.errorRatio = ref > 0.0 ? std::sqrt(err / ref) : 0.0;
    return m;
}

// The input's own largest step.
inline double inputMaxStep() {
    double step = 0.0;
    for (std::int64_t f = 1; f < kRate; ++f) step = std::max(step, static_cast<double>(std::fabs(input(f, 0) - input(f - 1, 0))));
    return step;
}

}  // namespace vesk::test::drag
