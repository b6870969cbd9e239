// Digital silence after a signal must not cost more than the signal: decaying filter, envelope
// and reverb states would otherwise sink into denormal numbers, which x86 processes many times
// slower. The processor interface sets flush-to-zero for every block it processes; this test
// runs every processor of this folder's modules through that interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "SignalSupport.h"
#include "VeskDsp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kBlock = 256;
constexpr unsigned kChannels = 2;

struct HandleDeleter {
    void operator()(VeskDspProcessorHandle* h) const { VeskDsp_DestroyProcessor(h); }
};
using Handle = std::unique_ptr<VeskDspProcessorHandle, HandleDeleter>;

double processTimed(VeskDspProcessorHandle* h, float* block) {
    const auto t0 = Clock::now();
    VeskDsp_ProcessInterleaved(h, block, kBlock, kChannels);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Case {
    const char* id;
    const char* params;
};

class ProcessorDenormals : public ::testing::TestWithParam<Case> {};

// Two instances get the same signal; then one of them gets 3 s of zeros, long enough for its
// filters and reverb lines to ring down far below the normal float range. Blocks of the two are
// then timed alternately, so that any load on the machine hits both alike.
TEST_P(ProcessorDenormals, SilenceAfterSignalCostsNoMoreThanSignal) {
    const Case c = GetParam();
    Handle busy(VeskDsp_CreateProcessor(c.id, c.params, sig::kRate, kChannels));
    Handle quiet(VeskDsp_CreateProcessor(c.id, c.params, sig::kRate, kChannels));
    ASSERT_TRUE(busy && quiet);

    sig::Noise noise(4);
    const auto signal = sig::make(2 * sig::kRate, kChannels, [&](size_t n) { return sig::speechLike(n, 0.4) + 0.01f * noise.next(); });
    std::vector<float> block(kBlock * kChannels);
    size_t pos = 0;
    auto nextSignal = [&]() {
        if (pos + kBlock > signal.size() / kChannels) pos = 0;
        std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(pos * kChannels), block.size(), block.begin());
        pos += kBlock;
        return block.data();
    };
    const size_t blocksPerSecond = sig::kRate / kBlock;
    for (size_t b = 0; b < 2 * blocksPerSecond; ++b) {
        const size_t start = pos;
        VeskDsp_ProcessInterleaved(busy.get(), nextSignal(), kBlock, kChannels);
        pos = start;
        VeskDsp_ProcessInterleaved(quiet.get(), nextSignal(), kBlock, kChannels);
    }
    std::vector<float> zeros(kBlock * kChannels, 0.0f);
    for (size_t b = 0; b < 3 * blocksPerSecond; ++b) {
        std::fill(zeros.begin(), zeros.end(), 0.0f);
        VeskDsp_ProcessInterleaved(quiet.get(), zeros.data(), kBlock, kChannels);
    }

    std::vector<double> signalTimes, silenceTimes;
    for (size_t b = 0; b < blocksPerSecond; ++b) {
        signalTimes.push_back(processTimed(busy.get(), nextSignal()));
        std::fill(zeros.begin(), zeros.end(), 0.0f);
        silenceTimes.push_back(processTimed(quiet.get(), zeros.data()));
    }
    EXPECT_TRUE(sig::allFinite(zeros));
    const double s = median(signalTimes), z = median(silenceTimes);
    EXPECT_LE(z, 1.5 * s + 2e-6) << c.id << ": silence " << z * 1e6 << " us per block, signal " << s * 1e6 << " us";
}

INSTANTIATE_TEST_SUITE_P(Modules, ProcessorDenormals,
                         ::testing::Values(Case{"de_popper", "{}"}, Case{"de_esser", "{}"}, Case{"noise_gate", "{}"},
                                           Case{"auto_gain", "{}"}, Case{"compressor", "{}"},
                                           Case{"reverb_compressor", R"({"mix": 1})"},
                                           Case{"reverb_enhancer", R"({"mix": 0.5, "tail_ms": 1200, "decay": 0.9})"},
                                           Case{"limiter", "{}"}),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
