// Voice-processor figures at 48 kHz stereo in 512-frame blocks, side by side in one run:
//  - raw rnnoise_process_frame per 10 ms of audio, against the "rnnoise" stage for the same audio
//    (goal: stage at most 1.15 x raw at 48 kHz; at most 1.9 x raw at 44.1 kHz, where both
//    conversions run);
//  - the equaliser with all seven bands at their highest order;
//  - the 99.9th-percentile block time as a fraction of the block's duration;
//  - the time from a chain host configure() to the change being heard at the output, in blocks,
//    with audio running in real time on its own thread.
// VESK_BENCH_QUICK=1 shortens everything to a quick check that the program runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "TestSignals.h"
#include "VeskDsp.h"
#include "rnnoise.h"

#ifdef VESK_HAVE_ENGINE_CORE
#include "DspChainHost.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kChannels = 2;
constexpr unsigned kBlock = 512;

bool quick() {
    const char* q = std::getenv("VESK_BENCH_QUICK");
    return q != nullptr && *q != '\0' && *q != '0';
}

// Ten seconds of a voice over pink noise, interleaved stereo, at the given rate.
const std::vector<float>& testAudio(int rate) {
    static std::map<int, std::vector<float>> cache;
    auto it = cache.find(rate);
    if (it == cache.end()) {
        const std::size_t frames = static_cast<std::size_t>(rate) * 10;
        auto left = vesk::test::mix(vesk::test::speechLike(frames, rate, 0.3), vesk::test::pinkNoise(frames, 0.03, 1));
        auto right = vesk::test::mix(vesk::test::speechLike(frames, rate, 0.3), vesk::test::pinkNoise(frames, 0.03, 2));
        std::vector<float> stereo(frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            stereo[2 * i] = left[i];
            stereo[2 * i + 1] = right[i];
        }
        it = cache.emplace(rate, std::move(stereo)).first;
    }
    return it->second;
}

struct HandleDeleter {
    void operator()(VeskDspProcessorHandle* h) const { VeskDsp_DestroyProcessor(h); }
};
using Handle = std::unique_ptr<VeskDspProcessorHandle, HandleDeleter>;

std::string eqAllBandsHighestOrder() {
    static const char* types[] = {"hpf", "low_shelf", "peaking", "peaking", "peaking", "high_shelf", "lpf"};
    static const double freqs[] = {80, 200, 500, 1200, 3000, 6000, 16000};
    nlohmann::json bands = nlohmann::json::array();
    for (int b = 0; b < 7; ++b) {
        bands.push_back({{"enable", 1}, {"type", types[b]}, {"freq", freqs[b]}, {"gainDb", b % 2 ? 3 : -2}, {"q", 1.2},
                         {"order", 4}});
    }
    return nlohmann::json{{"enable", 1}, {"bands", bands}}.dump();
}

// Feeds the stage block after block of the test audio; `process` takes (buffer, frames).
template <typename Process>
void runBlocks(benchmark::State& state, int rate, Process&& process) {
    const auto& audio = testAudio(rate);
    std::vector<float> block(kBlock * kChannels);
    std::size_t offset = 0;
    const std::size_t frames = audio.size() / kChannels;
    for (auto _ : state) {
        if (offset + kBlock > frames) offset = 0;
        std::copy_n(audio.data() + offset * kChannels, kBlock * kChannels, block.data());
        process(block.data(), kBlock);
        benchmark::DoNotOptimize(block.data());
        offset += kBlock;
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// Two RNNoise states (one per channel), one frame each: 10 ms of stereo audio at 48 kHz.
void BM_RnNoiseRawPer10ms(benchmark::State& state) {
    DenoiseState* st[2] = {rnnoise_create(nullptr), rnnoise_create(nullptr)};
    const auto& audio = testAudio(48000);
    const std::size_t frames = audio.size() / kChannels;
    std::vector<float> in[2] = {std::vector<float>(480), std::vector<float>(480)};
    float out[480];
    std::size_t offset = 0;
    for (auto _ : state) {
        if (offset + 480 > frames) offset = 0;
        for (int c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < 480; ++i) in[c][i] = audio[(offset + i) * 2 + c] * 32768.0f;
        }
        for (int c = 0; c < 2; ++c) benchmark::DoNotOptimize(rnnoise_process_frame(st[c], out, in[c].data()));
        offset += 480;
    }
    for (auto* s : st) rnnoise_destroy(s);
}
BENCHMARK(BM_RnNoiseRawPer10ms)->Unit(benchmark::kMicrosecond);

void BM_RnNoiseStageBlock(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    Handle h(VeskDsp_CreateProcessor("rnnoise", "{}", rate, kChannels));
    runBlocks(state, rate, [&](float* b, unsigned n) { VeskDsp_ProcessInterleaved(h.get(), b, n, kChannels); });
}
BENCHMARK(BM_RnNoiseStageBlock)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

void BM_EqSevenBandsOrder4Block(benchmark::State& state) {
    Handle h(VeskDsp_CreateProcessor("eq_chain", eqAllBandsHighestOrder().c_str(), 48000, kChannels));
    runBlocks(state, 48000, [&](float* b, unsigned n) { VeskDsp_ProcessInterleaved(h.get(), b, n, kChannels); });
}
BENCHMARK(BM_EqSevenBandsOrder4Block)->Unit(benchmark::kMicrosecond);

#ifdef VESK_HAVE_ENGINE_CORE
std::string chainConfig() {
    return nlohmann::json{{"rnnoise", {{"enable", 1}}}, {"eq_chain", nlohmann::json::parse(eqAllBandsHighestOrder())}}
        .dump();
}

void BM_ChainHostRnNoiseEqBlock(benchmark::State& state) {
    vesk::DspChainHost host;
    host.configure(chainConfig(), 48000, kChannels);
    runBlocks(state, 48000, [&](float* b, unsigned n) { host.process(b, n, kChannels); });
}
BENCHMARK(BM_ChainHostRnNoiseEqBlock)->Unit(benchmark::kMicrosecond);

// Time from configure() to the first output sample that carries the change, against one block,
// over `trials` changes. An audio thread runs blocks of a 1 kHz tone at 0.1 in real time (each
// block is processed at the end of its own duration, the way a device callback comes); an output
// sample is taken as heard when its block is handed back plus its place in the block. The change
// lifts the equaliser from 0 to +12 dB, in place, or (joining) enables it, so it is built and
// faded in over 20 ms; the limiter after it adds its 2 ms look-ahead, as it would in use.
struct HeardFigures {
    double median = 0.0, worst = 0.0;
    double configureMedian = 0.0;  // configure() itself, in blocks
};

HeardFigures configureToHeard(bool joining, int trials) {
    using nlohmann::json;
    constexpr int rate = 48000;
    const auto blockDuration = std::chrono::duration<double>(double(kBlock) / rate);
    auto config = [&](bool loud) {
        json c = {{"limiter", {{"enable", 1}, {"threshold_db", 0}, {"ceiling_dbFs", 0}}}};
        if (!joining || loud) {
            c["eq_chain"] = {{"enable", 1},
                             {"bands", json::array({{{"enable", 1}, {"freq", 1000}, {"gainDb", loud ? 12 : 0}, {"q", 1}}})}};
        }
        return c.dump();
    };
    vesk::DspChainHost host;
    host.configure(config(false), rate, kChannels);

    std::atomic<bool> stop{false}, armed{false};
    std::atomic<long long> heardNs{-1};
    std::thread audio([&] {
        std::vector<float> block(kBlock * kChannels);
        const auto start = Clock::now();
        for (std::uint64_t k = 0; !stop.load(); ++k) {
            for (unsigned i = 0; i < kBlock; ++i) {
                const double t = double(k * kBlock + i) / rate;
                const float x = static_cast<float>(0.1 * std::sin(2.0 * 3.14159265358979 * 1000.0 * t));
                block[i * kChannels] = block[i * kChannels + 1] = x;
            }
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(blockDuration * double(k + 1)));
            host.process(block.data(), kBlock, kChannels);
            const auto handedBack = Clock::now();
            if (!armed.load()) continue;
            for (unsigned i = 0; i < kBlock; ++i) {
                if (std::fabs(block[i * kChannels]) > 0.2f) {
                    const auto heard = handedBack + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(double(i) / rate));
                    heardNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(heard.time_since_epoch()).count());
                    armed.store(false);
                    break;
                }
            }
        }
    });
    std::vector<double> ratios, configureTimes;
    for (int t = 0; t < trials; ++t) {
        // Settle on the quiet settings, at a phase against the blocks that differs each time.
        std::this_thread::sleep_for(blockDuration * (4.0 + 0.37 * t - std::floor(0.37 * t)));
        heardNs.store(-1);
        armed.store(true);
        const auto asked = Clock::now();
        host.configure(config(true), rate, kChannels);
        configureTimes.push_back(std::chrono::duration<double>(Clock::now() - asked) / blockDuration);
        while (heardNs.load() < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double seconds =
            double(heardNs.load() - std::chrono::duration_cast<std::chrono::nanoseconds>(asked.time_since_epoch()).count()) / 1e9;
        ratios.push_back(seconds / blockDuration.count());
        host.configure(config(false), rate, kChannels);
    }
    stop.store(true);
    audio.join();
    std::sort(ratios.begin(), ratios.end());
    std::sort(configureTimes.begin(), configureTimes.end());
    return {ratios[ratios.size() / 2], ratios.back(), configureTimes[configureTimes.size() / 2]};
}
#endif

// Collects each benchmark's time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            microseconds[run.benchmark_name()] = run.GetAdjustedRealTime();  // kMicrosecond everywhere
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> microseconds;
};

// Block times of `blocks` consecutive blocks; the 99.9th percentile against the block's duration.
template <typename Process>
double p999Fraction(int rate, std::size_t blocks, Process&& process) {
    const auto& audio = testAudio(rate);
    const std::size_t frames = audio.size() / kChannels;
    std::vector<float> block(kBlock * kChannels);
    std::vector<double> seconds;
    seconds.reserve(blocks);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
        if (offset + kBlock > frames) offset = 0;
        std::copy_n(audio.data() + offset * kChannels, kBlock * kChannels, block.data());
        const auto t0 = Clock::now();
        process(block.data(), kBlock);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        offset += kBlock;
    }
    std::sort(seconds.begin(), seconds.end());
    const double p = seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(0.999 * double(seconds.size())))];
    return p / (double(kBlock) / rate);
}

// Raw and stage cost per 10 ms of audio, measured in alternating rounds so that clock changes
// hit both alike; the median of the per-round ratios.
double interleavedRatio(int rate, int rounds) {
    Handle stage(VeskDsp_CreateProcessor("rnnoise", "{}", rate, kChannels));
    DenoiseState* st[2] = {rnnoise_create(nullptr), rnnoise_create(nullptr)};
    const auto& audio48 = testAudio(48000);
    const auto& audio = testAudio(rate);
    const std::size_t framesPerRound = static_cast<std::size_t>(rate) / 2;  // 0.5 s
    std::vector<float> in(480), out(480), block(kBlock * kChannels);
    std::vector<double> ratios;
    std::size_t rawOffset = 0, stageOffset = 0;
    for (int r = 0; r < rounds; ++r) {
        // Raw: 0.5 s of stereo at 48 kHz is 50 frames per channel.
        auto t0 = Clock::now();
        for (int f = 0; f < 50; ++f) {
            if (rawOffset + 480 > audio48.size() / 2) rawOffset = 0;
            for (int c = 0; c < 2; ++c) {
                for (std::size_t i = 0; i < 480; ++i) in[i] = audio48[(rawOffset + i) * 2 + c] * 32768.0f;
                benchmark::DoNotOptimize(rnnoise_process_frame(st[c], out.data(), in.data()));
            }
            rawOffset += 480;
        }
        const double raw = std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        for (std::size_t done = 0; done < framesPerRound; done += kBlock) {
            if (stageOffset + kBlock > audio.size() / 2) stageOffset = 0;
            std::copy_n(audio.data() + stageOffset * 2, kBlock * 2, block.data());
            VeskDsp_ProcessInterleaved(stage.get(), block.data(), kBlock, kChannels);
            stageOffset += kBlock;
        }
        const double staged = std::chrono::duration<double>(Clock::now() - t0).count() /
                              (double(((framesPerRound + kBlock - 1) / kBlock) * kBlock) / framesPerRound);
        ratios.push_back(staged / raw);
    }
    for (auto* s : st) rnnoise_destroy(s);
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

void printSummary(const std::map<std::string, double>& us) {
    auto get = [&](const std::string& name) {
        const auto it = us.find(name);
        return it == us.end() ? 0.0 : it->second;
    };
    const double raw = get("BM_RnNoiseRawPer10ms");
    auto per10ms = [](double usPerBlock, int rate) { return usPerBlock * (rate / 100.0) / kBlock; };
    const double stage48 = per10ms(get("BM_RnNoiseStageBlock/48000"), 48000);
    const double stage44 = per10ms(get("BM_RnNoiseStageBlock/44100"), 44100);
    const double eq = per10ms(get("BM_EqSevenBandsOrder4Block"), 48000);
    const std::size_t blocks = quick() ? 200 : 20000;
    const int rounds = quick() ? 3 : 41;

    std::printf("\n== Voice processors, stereo, %u-frame blocks (us per 10 ms of audio)\n", kBlock);
    std::printf("raw rnnoise_process_frame (2 channels)      %8.2f us\n", raw);
    std::printf("rnnoise stage at 48 kHz                     %8.2f us   ratio %.3f (goal <= 1.15)\n", stage48,
                raw > 0 ? stage48 / raw : 0.0);
    std::printf("rnnoise stage at 44.1 kHz                   %8.2f us   ratio %.3f (goal <= 1.9)\n", stage44,
                raw > 0 ? stage44 / raw : 0.0);
    std::printf("  same ratios from %d alternating rounds: 48 kHz %.3f, 44.1 kHz %.3f\n", rounds,
                interleavedRatio(48000, rounds), interleavedRatio(44100, rounds));
    std::printf("equaliser, 7 bands at order 4, 48 kHz       %8.2f us\n", eq);

    std::printf("99.9th-percentile block time / block duration over %zu blocks:\n", blocks);
    {
        Handle h(VeskDsp_CreateProcessor("rnnoise", "{}", 48000, kChannels));
        std::printf("  rnnoise stage 48 kHz     %.4f\n",
                    p999Fraction(48000, blocks, [&](float* b, unsigned n) { VeskDsp_ProcessInterleaved(h.get(), b, n, kChannels); }));
    }
    {
        Handle h(VeskDsp_CreateProcessor("rnnoise", "{}", 44100, kChannels));
        std::printf("  rnnoise stage 44.1 kHz   %.4f\n",
                    p999Fraction(44100, blocks, [&](float* b, unsigned n) { VeskDsp_ProcessInterleaved(h.get(), b, n, kChannels); }));
    }
    {
        Handle h(VeskDsp_CreateProcessor("eq_chain", eqAllBandsHighestOrder().c_str(), 48000, kChannels));
        std::printf("  equaliser 48 kHz         %.4f\n",
                    p999Fraction(48000, blocks, [&](float* b, unsigned n) { VeskDsp_ProcessInterleaved(h.get(), b, n, kChannels); }));
    }
#ifdef VESK_HAVE_ENGINE_CORE
    {
        vesk::DspChainHost host;
        host.configure(chainConfig(), 48000, kChannels);
        std::printf("  chain host rnnoise+eq    %.4f (chain host %.2f us per 10 ms)\n",
                    p999Fraction(48000, blocks, [&](float* b, unsigned n) { host.process(b, n, kChannels); }),
                    per10ms(get("BM_ChainHostRnNoiseEqBlock"), 48000));
    }
    {
        const int trials = quick() ? 3 : 40;
        const auto inPlace = configureToHeard(false, trials);
        const auto joining = configureToHeard(true, trials);
        std::printf("configure() to the change heard at the output / one block of %u frames at 48 kHz, %d changes\n"
                    "(bounded by the wait for the next block, 0 to 1, plus the limiter's 2 ms look-ahead, 0.19):\n",
                    kBlock, trials);
        std::printf("  in place (equaliser gain)          median %.3f   worst %.3f   configure() itself %.4f\n",
                    inPlace.median, inPlace.worst, inPlace.configureMedian);
        std::printf("  stage joining (20 ms fade-in)      median %.3f   worst %.3f   configure() itself %.4f\n",
                    joining.median, joining.worst, joining.configureMedian);
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSummary(reporter.microseconds);
    benchmark::Shutdown();
    return 0;
}
