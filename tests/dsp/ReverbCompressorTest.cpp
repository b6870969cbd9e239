#include <gtest/gtest.h>

#include <cmath>

#include "AllocationCounter.h"
#include "ReverbCompressor.h"
#include "SignalSupport.h"

namespace {

using nlohmann::json;

constexpr size_t kLatency = ReverbCompressor::kLatency;

std::unique_ptr<PluginProcessor> make(const json& params, int channels) {
    return MakeReverbCompressorPlugin(params, sig::kRate, channels);
}

constexpr double kPeriod = 2.0, kBurst = 1.0;  // a 1 s voiced burst every 2 s

// Voiced bursts in a synthetic room: every burst is followed by a diffuse noise tail whose energy
// decays 60 dB in 800 ms, about 6 dB below the direct sound while the burst lasts.
std::vector<float> reverberantSpeech(double seconds, unsigned channels) {
    const size_t frames = static_cast<size_t>(seconds * sig::kRate);
    sig::Noise noise(21);
    auto raw = sig::make(frames, 1, [&](size_t) { return noise.next(); });
    const auto diffuse = sig::bandFiltered(raw, 1, 0, 200.0, 5000.0);
    const double diffuseRms = sig::rms(diffuse, 1, 0, 0, frames);
    const double energyPole = std::exp(-13.8 / (0.8 * sig::kRate));
    double energy = 0.0;
    std::vector<float> mono(frames);
    for (size_t n = 0; n < frames; ++n) {
        const double t = std::fmod(static_cast<double>(n) / sig::kRate, kPeriod);
        const float dry = t < kBurst ? sig::speechLike(n, 0.3, 0.6) : 0.0f;
        energy = energyPole * energy + (1.0 - energyPole) * dry * dry;
        mono[n] = dry + static_cast<float>(0.5 * std::sqrt(energy) * diffuse[n] / diffuseRms);
    }
    return sig::make(frames, channels, [&](size_t n) { return mono[n]; });
}

// Energy change (dB) between 400 Hz and 5 kHz, where the suppressor works (the low band is
// preserved), of the output against the input it is aligned with (the output is kLatency frames
// late), over the parts of every period between `from` and `to` seconds, after the first period.
double changeDb(const std::vector<float>& in, const std::vector<float>& out, unsigned channels, unsigned ch, double from, double to) {
    const auto a = sig::bandFiltered(in, channels, ch, 400.0, 5000.0);
    const auto b = sig::bandFiltered(out, channels, ch, 400.0, 5000.0);
    double eIn = 0.0, eOut = 0.0;
    for (size_t n = static_cast<size_t>(kPeriod * sig::kRate); n + kLatency < a.size(); ++n) {
        const double t = std::fmod(static_cast<double>(n) / sig::kRate, kPeriod);
        if (t < from || t >= to) continue;
        eIn += static_cast<double>(a[n]) * a[n];
        eOut += static_cast<double>(b[n + kLatency]) * b[n + kLatency];
    }
    return 10.0 * std::log10(eOut / eIn);
}

class ReverbCompressorTail : public ::testing::TestWithParam<sig::BlockCase> {};

// The late tail (0.4 to 0.8 s after the voice stops, once the voice-protection holds have run
// out) is turned down; the voiced bursts are left nearly alone. Stronger settings cut deeper.
TEST_P(ReverbCompressorTail, ReverberantTailIsReduced) {
    const auto bc = GetParam();
    struct Case {
        json params;
        double maxTailChange, minBurstChange;
    } cases[] = {
        {json::object(), -1.0, -0.3},
        {{{"mix", 1}, {"max_reduction_db", 18}, {"sensitivity", 0.9}, {"voice_protect", 0.6}}, -5.0, -1.0},
    };
    const auto input = reverberantSpeech(5.0, bc.channels);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        auto rc = make(c.params, static_cast<int>(bc.channels));
        auto data = input;
        sig::runBlocks(sig::runner(*rc), data, bc.channels, bc.block);
        for (unsigned ch = 0; ch < bc.channels; ++ch) {
            const double tail = changeDb(input, data, bc.channels, ch, kBurst + 0.4, kBurst + 0.8);
            const double burst = changeDb(input, data, bc.channels, ch, 0.1, kBurst);
            EXPECT_LT(tail, c.maxTailChange) << "channel " << ch;
            EXPECT_GT(burst, c.minBurstChange) << "channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ReverbCompressorTail, ::testing::ValuesIn(sig::standardBlockCases()),
                         [](const auto& info) { return sig::blockCaseName(info.param); });

// Linked channels with the same content are processed exactly like one channel: each channel's
// rise and decay are judged against the previous hop, never against the other channel.
TEST(ReverbCompressor, LinkedStereoMatchesMono) {
    const auto mono = reverberantSpeech(3.0, 1);
    const auto stereo = reverberantSpeech(3.0, 2);
    auto a = make(json::object(), 1);
    auto b = make(json::object(), 2);
    auto outMono = mono;
    auto outStereo = stereo;
    sig::runBlocks(sig::runner(*a), outMono, 1, 480);
    sig::runBlocks(sig::runner(*b), outStereo, 2, 480);
    // Equal up to rounding (two channels share one transform).
    for (size_t n = 0; n < outMono.size(); ++n) {
        ASSERT_NEAR(outStereo[n * 2], outMono[n], 1e-5) << n;
        ASSERT_NEAR(outStereo[n * 2 + 1], outMono[n], 1e-5) << n;
    }
    const auto ma = a->metrics(), mb = b->metrics();
    for (const auto& [key, value] : ma.items()) EXPECT_NEAR(mb[key].get<double>(), value.get<double>(), 1e-3) << key;
}

// With nothing to cut, the output is the input exactly 1536 frames late at every mix: the dry
// path is delayed as much as the processed path, so mixing the two never combs.
TEST(ReverbCompressor, DryAndProcessedPathsAreAligned) {
    for (double mix : {0.0, 0.5, 0.85, 1.0}) {
        for (unsigned channels : {1u, 2u}) {
            auto rc = make({{"reduction", 0}, {"mix", mix}}, static_cast<int>(channels));
            const auto input = sig::make(24000, channels, [](size_t n) { return sig::speechLike(n, 0.5); });
            auto data = input;
            sig::runBlocks(sig::runner(*rc), data, channels, 441);
            double worst = 0.0;
            for (size_t n = kLatency; n < 24000; ++n)
                for (unsigned c = 0; c < channels; ++c)
                    worst = std::max(worst, static_cast<double>(std::fabs(data[n * channels + c] - input[(n - kLatency) * channels + c])));
            EXPECT_LT(worst, 1e-5) << "mix " << mix << " channels " << channels;
            for (size_t n = 0; n < kLatency * channels; ++n) ASSERT_NEAR(data[n], 0.0f, 1e-5);
        }
    }
}

TEST(ReverbCompressor, NoReductionPassesWithoutDelay) {
    auto rc = make({{"max_reduction_db", 0}}, 2);
    const auto input = reverberantSpeech(0.5, 2);
    auto data = input;
    sig::runBlocks(sig::runner(*rc), data, 2, 512);
    EXPECT_EQ(data, input);
}

// After a pass-through with no reduction allowed, the delayed paths resume from the audio of the
// pass-through, never from what was queued before it.
TEST(ReverbCompressor, ResumingAfterPassThroughContinuesFromRecentAudio) {
    const json dryOnly = {{"mix", 0}};  // the output is the dry path alone
    auto rc = make(dryOnly, 1);
    auto before = sig::make(sig::kRate, 1, [](size_t n) { return sig::sine(n, 300.0, 0.5); });
    sig::runBlocks(sig::runner(*rc), before, 1, 480);

    json off = dryOnly;
    off["max_reduction_db"] = 0;
    ASSERT_TRUE(rc->update(off));
    const auto bypassed = sig::make(sig::kRate / 2, 1, [](size_t n) { return sig::sine(n, 1700.0, 0.25); });
    auto data = bypassed;
    sig::runBlocks(sig::runner(*rc), data, 1, 480);
    ASSERT_EQ(data, bypassed);

    ASSERT_TRUE(rc->update(dryOnly));
    std::vector<float> resumed(kLatency, 0.0f);
    sig::runBlocks(sig::runner(*rc), resumed, 1, 480);
    for (size_t n = 0; n < kLatency; ++n) ASSERT_FLOAT_EQ(resumed[n], bypassed[bypassed.size() - kLatency + n]) << n;
}

TEST(ReverbCompressor, ReductionPercentSetsTheAmount) {
    struct Case {
        json params;
        float amount;
    } cases[] = {
        {json::object(), 1.0f},
        {{{"reduction", 50}}, static_cast<float>(std::pow(0.5, 0.72))},
        {{{"reduction", 0}, {"amount", 1}}, 0.0f},
        {{{"reduction", "many"}, {"amount", 0.2}}, 1.0f},  // unreadable percent counts as 100
        {{{"reduction", "nan"}, {"amount", 0.2}}, 0.2f},   // a non-finite one is absent
        {{{"reduction", 250}}, 1.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(ReverbCompressorPlugin::configFrom(c.params).amount, c.amount, 1e-5) << c.params.dump();

    EXPECT_FLOAT_EQ(ReverbCompressorPlugin::configFrom({{"detector_high_hz", 1200}, {"detector_low_hz", 1000}}).detectorHighHz, 1300.0f);
    EXPECT_FLOAT_EQ(ReverbCompressorPlugin::configFrom({{"detector_high_hz", 1200}, {"detector_low_hz", 800}}).detectorHighHz, 1200.0f);
}

TEST(ReverbCompressor, ThirdChannelPassesUntouched) {
    auto rc = make(json::object(), 3);
    auto data = reverberantSpeech(1.0, 3);
    const auto input = data;
    sig::runBlocks(sig::runner(*rc), data, 3, 480);
    for (size_t i = 0; i < input.size() / 3; ++i) ASSERT_EQ(data[i * 3 + 2], input[i * 3 + 2]) << i;
    EXPECT_NEAR(rc->metrics()["latency_ms"].get<double>(), 32.0, 1e-4);
}

// The sample queues are sized at creation: running, including every hop, never allocates.
TEST(ReverbCompressor, ProcessDoesNotAllocate) {
    for (unsigned block : {64u, 256u, 1000u}) {
        auto rc = make(json::object(), 2);
        auto data = reverberantSpeech(1.0, 2);
        vesk::test::AllocationScope scope;
        sig::runBlocks(sig::runner(*rc), data, 2, block);
        EXPECT_EQ(scope.count(), 0u) << block;
    }
}

// An update keeps the learnt estimates and glides the mix.
TEST(ReverbCompressor, UpdateKeepsTheEstimates) {
    auto rc = make(json::object(), 1);
    auto data = reverberantSpeech(3.0, 1);
    sig::runBlocks(sig::runner(*rc), data, 1, 480);
    const double room = rc->metrics()["room_db"].get<double>();
    ASSERT_TRUE(rc->update({{"mix", 1}}));
    std::vector<float> more(256, 0.0f);
    rc->process(more.data(), 256, 1);
    EXPECT_NEAR(rc->metrics()["room_db"].get<double>(), room, 6.0);
    EXPECT_GT(rc->metrics()["room_db"].get<double>(), -100.0);
}

}  // namespace
