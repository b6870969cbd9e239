// The processing-chain host: which stages run in which order, in-place update against rebuild,
// the 20 ms crossfade, the audio thread's try-lock, and what an equaliser edit does to live audio.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../dsp/TestSignals.h"
#include "AllocationCounter.h"
#include "DspChainHost.h"
#include "VeskDsp.h"

using namespace vesk::test;
using nlohmann::json;

namespace vesk {

struct DspChainHostTestAccess {
    static std::shared_mutex& mutex(DspChainHost& h) { return h.mutex_; }
    static DspChainHost::Chain* active(DspChainHost& h) { return h.active_.get(); }
    static DspChainHost::Chain* fading(DspChainHost& h) { return h.fading_.get(); }
    static DspChainHost::Chain* retired(DspChainHost& h) { return h.retired_.get(); }
    static std::uint32_t fadeRemaining(DspChainHost& h) { return h.fadeRemaining_; }
    static std::uint32_t fadeTotal(DspChainHost& h) { return h.fadeTotal_; }
    static std::uint32_t fadeHold(DspChainHost& h) { return h.fadeHold_; }
};

}  // namespace vesk

using vesk::DspChainHost;
using vesk::StageSpec;
using Access = vesk::DspChainHostTestAccess;

namespace {

json eqBand(double freq, double gainDb) {
    return {{"enable", 1}, {"type", "peaking"}, {"freq", freq}, {"gainDb", gainDb}, {"q", 1}};
}

json eqStage(double gainDb) { return {{"enable", 1}, {"bands", json::array({eqBand(1000, gainDb)})}}; }

void runBlocks(DspChainHost& host, std::vector<float>& signal, unsigned channels, std::size_t block) {
    const std::size_t frames = signal.size() / channels;
    for (std::size_t off = 0; off < frames; off += block) {
        host.process(signal.data() + off * channels, static_cast<std::uint32_t>(std::min(block, frames - off)), channels);
    }
}

}  // namespace

TEST(DspChainHostStages, ParseStageSpecs) {
    struct Case {
        const char* what;
        json config;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"empty object", json::object(), {}},
        {"no enable member", {{"compressor", {{"ratio", 4}}}}, {}},
        {"enable variants",
         {{"de_popper", {{"enable", true}}},
          {"rnnoise", {{"enable", 1}}},
          {"eq_chain", {{"enable", 0.5}}},
          {"de_esser", {{"enable", "1"}}},
          {"noise_gate", {{"enable", nullptr}}},
          {"auto_gain", {{"enable", false}}},
          {"compressor", {{"enable", 0}}},
          {"limiter", 1}},
         {"de_popper", "rnnoise", "eq_chain"}},
        {"given order, missing stages left out",
         {{"processing_order", {"limiter", "compressor"}},
          {"limiter", {{"enable", 1}}},
          {"compressor", {{"enable", 1}}},
          {"rnnoise", {{"enable", 1}}}},
         {"limiter", "compressor"}},
        {"empty order: default", {{"processing_order", json::array()}, {"limiter", {{"enable", 1}}}, {"rnnoise", {{"enable", 1}}}},
         {"rnnoise", "limiter"}},
        {"no text in order: default", {{"processing_order", {1, 2}}, {"limiter", {{"enable", 1}}}, {"eq_chain", {{"enable", 1}}}},
         {"eq_chain", "limiter"}},
        {"duplicates run twice", {{"processing_order", {"eq_chain", 7, "eq_chain"}}, {"eq_chain", {{"enable", 1}}}},
         {"eq_chain", "eq_chain"}},
    };
    for (const auto& c : cases) {
        std::vector<StageSpec> specs;
        ASSERT_TRUE(vesk::parseStageSpecs(c.config.dump(), specs)) << c.what;
        std::vector<std::string> names;
        for (const auto& s : specs) {
            names.push_back(s.name);
            EXPECT_EQ(json::parse(s.config), c.config[s.name]) << c.what;  // the stage's own object, enable included
        }
        EXPECT_EQ(names, c.names) << c.what;
    }
    std::vector<StageSpec> specs;
    for (const char* bad : {"", "[]", "nope", "{\"a\":", "42"}) EXPECT_FALSE(vesk::parseStageSpecs(bad, specs)) << bad;
    EXPECT_EQ(DspChainHost::defaultOrder().size(), 10u);
    EXPECT_EQ(DspChainHost::defaultOrder()[2], "eq_chain");
}

TEST(DspChainHostConfigure, FormatsAndUnknownStages) {
    DspChainHost host;
    EXPECT_FALSE(host.isConfigured());
    struct Case {
        int rate;
        int channels;
    };
    for (const Case c : {Case{0, 2}, Case{7999, 2}, Case{400000, 2}, Case{48000, 0}, Case{-1, -1}}) {
        EXPECT_FALSE(host.configure("{}", c.rate, c.channels)) << c.rate << "/" << c.channels;
    }
    EXPECT_FALSE(host.configure("not json", 48000, 2));
    EXPECT_FALSE(host.isConfigured());

    // "{}": an empty chain; audio passes unchanged.
    ASSERT_TRUE(host.configure("{}", 48000, 2));
    EXPECT_TRUE(host.isConfigured());
    auto block = interleave(pinkNoise(512, 0.1), 2);
    const auto in = block;
    host.process(block.data(), 512, 2);
    EXPECT_EQ(block, in);

    // A stage no processor knows is left out.
    const json config = {{"processing_order", {"APO", "eq_chain"}}, {"APO", {{"enable", 1}}}, {"eq_chain", eqStage(3)}};
    ASSERT_TRUE(host.configure(config.dump(), 48000, 2));
    EXPECT_EQ(host.activeOrder(), std::vector<std::string>{"eq_chain"});
    const json metrics = json::parse(host.metricsJson());
    EXPECT_EQ(metrics["eq_chain"]["enabled"], 1);

    // A refused format leaves the running chain alone.
    auto* running = Access::active(host);
    EXPECT_FALSE(host.configure(config.dump(), 500000, 2));
    EXPECT_EQ(Access::active(host), running);
}

TEST(DspChainHostConfigure, InPlaceUpdateAgainstRebuild) {
    DspChainHost host;
    json config = {{"rnnoise", {{"enable", 1}, {"intensity", 1}}}, {"eq_chain", eqStage(3)}};
    ASSERT_TRUE(host.configure(config.dump(), 48000, 2));
    auto* first = Access::active(host);
    EXPECT_EQ(Access::fading(host), nullptr);  // nothing to fade from

    // Every stage takes the change in place: the same chain keeps running, no crossfade.
    config["rnnoise"]["intensity"] = 0.5;
    ASSERT_TRUE(host.configure(config.dump(), 48000, 2));
    EXPECT_EQ(Access::active(host), first);
    EXPECT_EQ(Access::fadeRemaining(host), 0u);

    // A band edit: the equaliser refuses it, so a new chain is built and crossfaded over 20 ms,
    // after the new chain's own delay (RNNoise's 960 frames at 48 kHz).
    config["eq_chain"] = eqStage(4);
    ASSERT_TRUE(host.configure(config.dump(), 48000, 2));
    auto* second = Access::active(host);
    EXPECT_NE(second, first);
    EXPECT_EQ(Access::fading(host), first);
    EXPECT_EQ(Access::fadeTotal(host), 960u);
    EXPECT_EQ(Access::fadeHold(host), 960u);

    // One more stage: rebuilt again; the chain that was still waiting to be heard is dropped and
    // the fade starts again from the chain that is heard.
    config["limiter"] = {{"enable", 1}};
    ASSERT_TRUE(host.configure(config.dump(), 48000, 2));
    EXPECT_EQ(Access::fading(host), first);
    EXPECT_EQ(host.activeOrder(), (std::vector<std::string>{"rnnoise", "eq_chain", "limiter"}));

    // Once the fade has run, the old chain waits in the retired slot for the next configure.
    auto signal = interleave(pinkNoise(9600, 0.05), 2);
    runBlocks(host, signal, 2, 480);
    EXPECT_EQ(Access::fading(host), nullptr);
    EXPECT_EQ(Access::retired(host), first);

    // A rate change swaps without a crossfade and frees the old chains at once.
    ASSERT_TRUE(host.configure(config.dump(), 44100, 2));
    EXPECT_EQ(Access::fading(host), nullptr);
    EXPECT_EQ(Access::retired(host), nullptr);
    EXPECT_EQ(Access::fadeRemaining(host), 0u);
}

TEST(DspChainHostProcess, CrossfadeLawFrameByFrame) {
    // From an empty chain to an equaliser: no delay, so the fade starts at once.
    DspChainHost host;
    ASSERT_TRUE(host.configure("{}", 48000, 1));
    const json config = {{"eq_chain", eqStage(12)}};
    ASSERT_TRUE(host.configure(config.dump(), 48000, 1));
    ASSERT_EQ(Access::fadeHold(host), 0u);

    std::vector<float> block = {0.5f, -0.25f, 0.75f, 0.1f};
    std::vector<float> wet = block;
    VeskDspProcessorHandle* eq = VeskDsp_CreateProcessor("eq_chain", config["eq_chain"].dump().c_str(), 48000, 1);
    VeskDsp_ProcessInterleaved(eq, wet.data(), 4, 1);
    VeskDsp_DestroyProcessor(eq);
    const std::vector<float> dry = block;

    host.process(block.data(), 4, 1);
    for (int k = 0; k < 4; ++k) {
        const float g = 1.0f - static_cast<float>(960 - k) / 960.0f;  // 0, 1/960, 2/960, 3/960
        EXPECT_FLOAT_EQ(block[k], dry[k] + (wet[k] - dry[k]) * g) << k;
    }
    EXPECT_EQ(Access::fadeRemaining(host), 956u);
}

TEST(DspChainHostProcess, CrossfadeIsClickFree) {
    // A sine through +12 dB, then a rebuild to -12 dB: the level moves over 20 ms without a step
    // larger than the louder signal's own.
    const int rate = 48000;
    DspChainHost host;
    ASSERT_TRUE(host.configure(json{{"eq_chain", eqStage(12)}}.dump(), rate, 2));
    auto signal = interleave(sine(static_cast<std::size_t>(rate) / 2, 1000, rate, 0.1), 2);
    const std::size_t half = signal.size() / 4;
    std::vector<float> first(signal.begin(), signal.begin() + static_cast<long>(half * 2));
    std::vector<float> second(signal.begin() + static_cast<long>(half * 2), signal.end());
    runBlocks(host, first, 2, 441);
    ASSERT_TRUE(host.configure(json{{"eq_chain", eqStage(-12)}}.dump(), rate, 2));
    runBlocks(host, second, 2, 441);
    first.insert(first.end(), second.begin(), second.end());
    const auto out = channel(first, 2, 0);
    const double louderStep = 2 * vesk::test::kPi * 1000.0 / rate * 0.1 * std::pow(10.0, 12.0 / 20.0);
    EXPECT_LE(maxStep(out, 2400, out.size()), 1.05 * louderStep);
    EXPECT_NEAR(toDb(rms(out, half + 2400, out.size()) / 0.0707), -12.0, 0.2);  // the new chain in force
}

TEST(DspChainHostProcess, BlockPassesUnprocessedWhileConfigureHoldsTheLock) {
    DspChainHost host;
    ASSERT_TRUE(host.configure(json{{"eq_chain", eqStage(12)}}.dump(), 48000, 1));
    auto block = sine(256, 1000, 48000, 0.1);
    const auto in = block;
    {
        std::unique_lock lock(Access::mutex(host));
        host.process(block.data(), 256, 1);
    }
    EXPECT_EQ(block, in);
    host.process(block.data(), 256, 1);
    EXPECT_NE(block, in);
}

TEST(DspChainHostProcess, AudioPathNeverAllocates) {
    ASSERT_TRUE(allocationCountingAvailable());
    const int rate = 44100;
    DspChainHost host;
    json config = {{"rnnoise", {{"enable", 1}}}, {"eq_chain", eqStage(3)}, {"limiter", {{"enable", 1}}}};
    auto signal = interleave(mix(speechLike(static_cast<std::size_t>(rate), rate), pinkNoise(static_cast<std::size_t>(rate), 0.03)), 2);
    const std::uint32_t sizes[] = {64, 441, 512, 1024, 4096, 4800, 9000};
    for (int round = 0; round < 4; ++round) {
        // Alternately a rebuild (band edit, crossfade) and an in-place update.
        if (round % 2 == 0) {
            config["eq_chain"] = eqStage(3 + round);
        } else {
            config["rnnoise"]["intensity"] = 0.5 + 0.1 * round;
        }
        ASSERT_TRUE(host.configure(config.dump(), rate, 2));
        AllocationScope scope;
        std::size_t off = 0;
        for (int rep = 0; rep < 2; ++rep) {
            for (std::uint32_t n : sizes) {
                if (off + n > signal.size() / 2) off = 0;
                host.process(signal.data() + off * 2, n, 2);
                off += n;
            }
        }
        EXPECT_EQ(scope.count(), 0u) << "round " << round;
    }
}

// A band edit rebuilds the whole chain, RNNoise included. Its output is measured against the same
// signal run without the edit, in 5 ms windows: the switch must not open a gap in the voice.
TEST(DspChainHostProcess, EqualiserEditDoesNotDropOut) {
    const int rate = 48000;
    const unsigned channels = 2;
    const std::size_t frames = static_cast<std::size_t>(rate) * 2;
    const auto speech = speechLike(frames, rate, 0.3);
    const auto input = interleave(mix(speech, pinkNoise(frames, 0.03, 5)), channels);
    auto configFor = [](double gainDb) {
        return json{{"rnnoise", {{"enable", 1}}}, {"eq_chain", eqStage(gainDb)}}.dump();
    };
    const std::size_t editAt = 512 * 136;  // 1.45 s: a block boundary inside a syllable
    std::vector<float> outputs[2];
    for (int edited = 0; edited < 2; ++edited) {
        DspChainHost host;
        ASSERT_TRUE(host.configure(configFor(3), rate, channels));
        auto out = input;
        for (std::size_t off = 0; off + 512 <= frames; off += 512) {
            if (edited && off == editAt) {
                ASSERT_TRUE(host.configure(configFor(3.5), rate, channels));
                ASSERT_NE(Access::fading(host), nullptr);  // rebuilt, crossfading
            }
            host.process(out.data() + off * channels, 512, channels);
        }
        outputs[edited] = channel(out, channels, 0);
    }
    const std::size_t window = static_cast<std::size_t>(rate) / 200;
    double worstDb = 0.0;
    for (std::size_t w = editAt; w + window < editAt + static_cast<std::size_t>(rate) / 10; w += window) {
        const double reference = rms(outputs[0], w, w + window);
        if (reference < 0.01) continue;  // judge the voice, not the pauses
        worstDb = std::min(worstDb, toDb(rms(outputs[1], w, w + window) / reference));
    }
    // A fresh RNNoise starts a little shy for a few tens of milliseconds; a dropout would be far deeper.
    EXPECT_GT(worstDb, -6.0);
    EXPECT_LE(longestZeroRun(outputs[1], editAt, editAt + static_cast<std::size_t>(rate) / 10), 2u);
    RecordProperty("worst_window_db", std::to_string(worstDb));
}
