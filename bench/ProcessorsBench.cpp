// Cost of the voice processors on the audio thread, through the VeskDsp_ interface at 48 kHz
// stereo: every processor alone per 512-frame block, the full ten-stage chain against the RNNoise
// stage alone, and the tail of the block-time distribution for 64-frame blocks.
//
//   ProcessorsBench [--quick] [Google Benchmark flags]     (VESK_BENCH_QUICK=1 also means --quick)
//
// The summary after the Google Benchmark table prints the realtime factors, the chain/RNNoise
// ratio (goal: at most 2) and the 99.9th percentile of 64-frame block times as a share of the
// block duration (goal: at most 50 %). Goals are targets, not gates: the program always exits 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/dsp/TestSignals.h"
#include "VeskDsp.h"

namespace {

constexpr int kRate = 48000;
constexpr unsigned kChannels = 2;

// The engine's stage order.
const char* const kChain[] = {"de_popper",  "rnnoise",    "eq_chain",          "de_esser",  "noise_gate",
                              "auto_gain",  "compressor", "reverb_compressor", "ir_reverb", "limiter"};

// Ten seconds of speech over a quiet noise bed, interleaved stereo.
const std::vector<float>& source() {
    static const std::vector<float> signal = [] {
        const std::size_t frames = 10 * kRate;
        return vesk::test::interleave(vesk::test::mix(vesk::test::speechLike(frames, kRate, 0.3), vesk::test::pinkNoise(frames, 0.003)),
                                      kChannels);
    }();
    return signal;
}

// A set of processors run one after the other on each block, as the chain host runs them.
class Stages {
public:
    explicit Stages(const std::vector<std::string>& ids) {
        for (const auto& id : ids) {
            // Every stage on with its defaults.
            VeskDspProcessorHandle* h = VeskDsp_CreateProcessor(id.c_str(), "{\"enable\":1}", kRate, kChannels);
            if (h == nullptr) {
                std::fprintf(stderr, "ProcessorsBench: cannot create %s\n", id.c_str());
                continue;
            }
            handles_.push_back(h);
        }
    }
    ~Stages() {
        for (auto* h : handles_) VeskDsp_DestroyProcessor(h);
    }
    Stages(const Stages&) = delete;
    Stages& operator=(const Stages&) = delete;

    void process(float* block, unsigned frames) {
        for (auto* h : handles_) VeskDsp_ProcessInterleaved(h, block, frames, kChannels);
    }

private:
    std::vector<VeskDspProcessorHandle*> handles_;
};

// Feeds consecutive blocks of the source through the stages, wrapping around at its end.
class Feeder {
public:
    explicit Feeder(unsigned frames) : frames_(frames), block_(static_cast<std::size_t>(frames) * kChannels) {}
    float* next() {
        const auto& src = source();
        const std::size_t total = src.size() / kChannels;
        if (pos_ + frames_ > total) pos_ = 0;
        std::memcpy(block_.data(), src.data() + pos_ * kChannels, block_.size() * sizeof(float));
        pos_ += frames_;
        return block_.data();
    }
    unsigned frames() const { return frames_; }

private:
    unsigned frames_;
    std::vector<float> block_;
    std::size_t pos_ = 0;
};

void runBlocks(benchmark::State& state, const std::vector<std::string>& ids, unsigned frames) {
    Stages stages(ids);
    Feeder feeder(frames);
    for (int i = 0; i < 200; ++i) stages.process(feeder.next(), frames);  // past the start-up transients
    for (auto _ : state) {
        float* block = feeder.next();
        stages.process(block, frames);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
}

using Clock = std::chrono::steady_clock;

// Seconds spent processing `seconds` of audio in blocks of `frames`.
double timeAudio(const std::vector<std::string>& ids, unsigned frames, double seconds, std::vector<double>* perBlock = nullptr) {
    Stages stages(ids);
    Feeder feeder(frames);
    for (int i = 0; i < 200; ++i) stages.process(feeder.next(), frames);
    const auto blocks = static_cast<std::size_t>(seconds * kRate / frames);
    double total = 0.0;
    if (perBlock != nullptr) perBlock->reserve(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        float* block = feeder.next();
        const auto t0 = Clock::now();
        stages.process(block, frames);
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        total += dt;
        if (perBlock != nullptr) perBlock->push_back(dt);
    }
    return total;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::vector<std::string> allStages() { return {std::begin(kChain), std::end(kChain)}; }

void summary(bool quick) {
    const double seconds = quick ? 2.0 : 20.0;
    std::printf("\n== Voice processors, 48 kHz stereo, default settings, %.0f s of audio per figure\n", seconds);

    const double block512 = 512.0 / kRate;
    std::printf("each processor alone, 512-frame blocks (%.2f ms of audio):\n", 1e3 * block512);
    for (const char* id : kChain) {
        const double t = timeAudio({id}, 512, seconds / 4);
        const double perBlock = t / (seconds / 4 / block512);
        std::printf("  %-18s %8.1f us per block  %6.2f %% of the block duration\n", id, 1e6 * perBlock, 100.0 * perBlock / block512);
    }

    // Interleave the two measurements so that a load change on the machine hits both alike.
    double chain = 0.0, rnnoise = 0.0;
    for (int round = 0; round < 4; ++round) {
        chain += timeAudio(allStages(), 512, seconds / 4);
        rnnoise += timeAudio({"rnnoise"}, 512, seconds / 4);
    }
    std::printf("full chain (10 stages), 512-frame blocks: realtime factor %.1f (%.2f %% of real time)\n", seconds / chain,
                100.0 * chain / seconds);
    std::printf("RNNoise stage alone,    512-frame blocks: realtime factor %.1f (%.2f %% of real time)\n", seconds / rnnoise,
                100.0 * rnnoise / seconds);
    std::printf("chain / RNNoise alone: %.2f (goal: at most 2.00)\n", chain / rnnoise);

    const double block64 = 64.0 / kRate;
    for (const auto& ids : {allStages(), std::vector<std::string>{"reverb_compressor"}}) {
        std::vector<double> times;
        timeAudio(ids, 64, seconds, &times);
        const double p999 = percentile(times, 0.999);
        std::printf("%-22s 64-frame blocks: median %.1f us, 99.9th percentile %.1f us = %.1f %% of the %.0f us block (goal: at most 50 %%)\n",
                    ids.size() > 1 ? "full chain," : "reverb compressor,", 1e6 * percentile(times, 0.5), 1e6 * p999,
                    100.0 * p999 / block64, 1e6 * block64);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* quickEnv = std::getenv("VESK_BENCH_QUICK");
    bool quick = quickEnv != nullptr && *quickEnv != '\0' && *quickEnv != '0';
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    static char minTime[] = "--benchmark_min_time=0.05";
    if (quick) args.push_back(minTime);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    for (const char* id : kChain) {
        benchmark::RegisterBenchmark((std::string("Processor512/") + id).c_str(),
                                     [id](benchmark::State& s) { runBlocks(s, {id}, 512); })
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("FullChain512", [](benchmark::State& s) { runBlocks(s, allStages(), 512); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("FullChain64", [](benchmark::State& s) { runBlocks(s, allStages(), 64); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    summary(quick);
    return 0;
}
