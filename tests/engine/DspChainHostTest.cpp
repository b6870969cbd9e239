// The processing-chain host: which stages run in which order; which are kept with their state and
// which are built new on a change; the per-stage crossfade; the lock-free hand-over to the audio
// thread (never a block unprocessed, never an allocation); and non-finite samples.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../dsp/TestSignals.h"
#include "AllocationCounter.h"
#include "DspChainHost.h"
#include "DspChainHostDrag.h"
#include "DspChainHostMono.h"
#include "VeskDsp.h"

using namespace vesk::test;
using nlohmann::json;

namespace vesk {

struct DspChainHostTestAccess {
    struct SlotView {
        std::string name;
        VeskDspProcessorHandle* current;
        VeskDspProcessorHandle* from;
        bool fading;
        std::uint32_t fadeRemaining;
        std::uint32_t hold;
        std::uint32_t width;
    };
    // The positions the audio thread runs, as of its last block.
    static std::vector<SlotView> running(DspChainHost& h) {
        std::vector<SlotView> out;
        if (h.running_ == nullptr) return out;
        for (auto& s : h.running_->slots) {
            out.push_back({s.name, s.current.load(), s.from.load(), s.fading, s.fadeRemaining, s.hold, s.width});
        }
        return out;
    }
    static VeskDspProcessorHandle* stage(DspChainHost& h, const std::string& name) {
        for (const auto& s : running(h)) {
            if (s.name == name) return s.current;
        }
        return nullptr;
    }
    static std::mutex& configMutex(DspChainHost& h) { return h.configMutex_; }
    static std::uint64_t stageResets(DspChainHost& h) { return h.stageResets_.load(); }
    static std::size_t processorsAlive(DspChainHost& h) {
        std::lock_guard lock(h.configMutex_);
        return h.owned_.size();
    }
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

void runBlocks(DspChainHost& host, std::vector<float>& signal, unsigned channels, std::size_t block,
               std::size_t firstFrame = 0, std::size_t endFrame = 0) {
    const std::size_t frames = endFrame != 0 ? endFrame : signal.size() / channels;
    for (std::size_t off = firstFrame; off < frames; off += block) {
        host.process(signal.data() + off * channels, static_cast<std::uint32_t>(std::min(block, frames - off)), channels);
    }
}

// One block of silence lets the audio thread take what configure() handed over.
void takeOver(DspChainHost& host, unsigned channels) {
    std::vector<float> block(16 * channels, 0.0f);
    host.process(block.data(), 16, channels);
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
    takeOver(host, 2);
    auto* running = Access::stage(host, "eq_chain");
    EXPECT_FALSE(host.configure(config.dump(), 500000, 2));
    takeOver(host, 2);
    EXPECT_EQ(Access::stage(host, "eq_chain"), running);
}

// What a change keeps: every stage that takes its new settings in place runs on with its state
// (an equaliser band edit included); only a stage that refuses (the limiter's look-ahead) or is new
// is built, and only that one fades; a format change builds everything and fades nothing.
TEST(DspChainHostConfigure, OnlyTheStagesThatMustAreBuiltNew) {
    DspChainHost host;
    json config = {{"rnnoise", {{"enable", 1}, {"intensity", 1}}}, {"eq_chain", eqStage(3)}};
    ASSERT_TRUE(host.configure(config.dump(), 48000, 2));
    EXPECT_EQ(host.fixedDelayFrames(), 960u);  // RNNoise's pre-roll at 48 kHz
    takeOver(host, 2);
    auto* rnnoise = Access::stage(host, "rnnoise");
    auto* eq = Access::stage(host, "eq_chain");
    ASSERT_NE(rnnoise, nullptr);
    ASSERT_NE(eq, nullptr);
    const std::size_t alive = Access::processorsAlive(host);

    struct Step {
        const char* what;
        std::function<void(json&)> change;
        std::vector<std::string> order;
        std::vector<std::string> fading;  // stages built new and fading in or out
        std::uint32_t delay;
    };
    const Step steps[] = {
        {"intensity", [](json& c) { c["rnnoise"]["intensity"] = 0.5; }, {"rnnoise", "eq_chain"}, {}, 960},
        {"band edit", [](json& c) { c["eq_chain"] = eqStage(-4); }, {"rnnoise", "eq_chain"}, {}, 960},
        {"q edit", [](json& c) { c["eq_chain"]["bands"][0]["q"] = 3; }, {"rnnoise", "eq_chain"}, {}, 960},
        {"band type", [](json& c) { c["eq_chain"]["bands"][0]["type"] = "hs"; }, {"rnnoise", "eq_chain"}, {"eq_chain"}, 960},
        {"limiter on", [](json& c) { c["limiter"] = {{"enable", 1}, {"lookahead_ms", 2}}; },
         {"rnnoise", "eq_chain", "limiter"}, {"limiter"}, 1056},
        {"look-ahead", [](json& c) { c["limiter"]["lookahead_ms"] = 4; }, {"rnnoise", "eq_chain", "limiter"}, {"limiter"}, 1152},
        {"limiter release", [](json& c) { c["limiter"]["release_ms"] = 200; }, {"rnnoise", "eq_chain", "limiter"}, {}, 1152},
        {"rnnoise off", [](json& c) { c["rnnoise"]["enable"] = 0; }, {"eq_chain", "limiter"}, {""}, 192},
    };
    std::vector<float> quiet(4800 * 2, 0.0f);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(config);
        ASSERT_TRUE(host.configure(config.dump(), 48000, 2));
        EXPECT_EQ(host.activeOrder(), step.order);
        EXPECT_EQ(host.fixedDelayFrames(), step.delay);
        takeOver(host, 2);
        std::vector<std::string> fading;
        for (const auto& s : Access::running(host)) {
            if (s.fading) fading.push_back(s.name);
        }
        EXPECT_EQ(fading, step.fading);
        if (config["rnnoise"]["enable"] == 1) { EXPECT_EQ(Access::stage(host, "rnnoise"), rnnoise); }
        if (step.fading == std::vector<std::string>{"eq_chain"}) {
            EXPECT_NE(Access::stage(host, "eq_chain"), eq);
            eq = Access::stage(host, "eq_chain");
        } else {
            EXPECT_EQ(Access::stage(host, "eq_chain"), eq);
        }
        runBlocks(host, quiet, 2, 480);  // let every fade end
        for (const auto& s : Access::running(host)) EXPECT_FALSE(s.fading) << s.name;
    }
    // The faded-out processors are freed by the next change, on this thread.
    ASSERT_TRUE(host.configure(config.dump(), 48000, 2));
    EXPECT_EQ(Access::processorsAlive(host), alive);  // equaliser and limiter

    // A rate change builds every stage again and fades nothing.
    ASSERT_TRUE(host.configure(config.dump(), 44100, 2));
    takeOver(host, 2);
    EXPECT_NE(Access::stage(host, "eq_chain"), eq);
    for (const auto& s : Access::running(host)) EXPECT_FALSE(s.fading) << s.name;
    EXPECT_EQ(host.fixedDelayFrames(), 177u);  // 4 ms at 44.1 kHz, rounded up
}

// Changes made while the audio thread is not running (no device yet) are never applied half: the
// last one wins, processors built for the ones in between are freed, and a change that fails for
// lack of memory leaves the one before it in force.
TEST(DspChainHostConfigure, ChangesWithoutAudioTakeTheLastOne) {
    DspChainHost host;
    json config = {{"eq_chain", eqStage(3)}};
    for (int i = 0; i < 5; ++i) {
        config["eq_chain"] = eqStage(i);
        ASSERT_TRUE(host.configure(config.dump(), 48000, 1));
        EXPECT_EQ(Access::processorsAlive(host), 1u) << "the same equaliser, updated";
    }
    config["limiter"] = {{"enable", 1}};
    ASSERT_TRUE(host.configure(config.dump(), 48000, 1));
    config.erase("limiter");
    ASSERT_TRUE(host.configure(config.dump(), 48000, 1));
    EXPECT_EQ(Access::processorsAlive(host), 1u) << "the limiter that never ran is freed";

    auto signal = sine(4800, 1000, 48000, 0.1);
    auto reference = signal;
    host.process(signal.data(), 4800, 1);
    VeskDspProcessorHandle* fresh = VeskDsp_CreateProcessor("eq_chain", eqStage(4).dump().c_str(), 48000, 1);
    VeskDsp_ProcessInterleaved(fresh, reference.data(), 4800, 1);
    VeskDsp_DestroyProcessor(fresh);
    EXPECT_EQ(signal, reference) << "the last settings, from the first sample";
}

// A stage joining fades in over the dry signal, linearly in the frame index from g = 0.
TEST(DspChainHostProcess, CrossfadeLawFrameByFrame) {
    DspChainHost host;
    ASSERT_TRUE(host.configure("{}", 48000, 1));
    takeOver(host, 1);
    const json config = {{"eq_chain", eqStage(12)}};
    ASSERT_TRUE(host.configure(config.dump(), 48000, 1));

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
    ASSERT_EQ(Access::running(host).size(), 1u);
    EXPECT_EQ(Access::running(host)[0].fadeRemaining, 956u);
}

// The audio thread never looks at the configuring side's lock: a block that arrives while a
// configure() holds it is processed like any other.
TEST(DspChainHostProcess, BlockIsProcessedWhileConfigureHoldsItsLock) {
    DspChainHost host;
    ASSERT_TRUE(host.configure(json{{"eq_chain", eqStage(12)}}.dump(), 48000, 1));
    auto block = sine(256, 1000, 48000, 0.1);
    auto reference = block;
    {
        std::lock_guard lock(Access::configMutex(host));
        host.process(block.data(), 256, 1);
    }
    VeskDspProcessorHandle* eq = VeskDsp_CreateProcessor("eq_chain", eqStage(12).dump().c_str(), 48000, 1);
    VeskDsp_ProcessInterleaved(eq, reference.data(), 256, 1);
    VeskDsp_DestroyProcessor(eq);
    EXPECT_EQ(block, reference);
}

// The drag, deterministically interleaved: a change every 10 ms for 10 s of audio, in place and
// with stages built new. Every block is processed (it follows the input delayed by the chain's
// delay), no step beyond the input's own, and the audio thread allocates nothing, hand-overs
// included.
TEST(DspChainHostProcess, DraggedParameterNeverLetsABlockThrough) {
    namespace d = vesk::test::drag;
    ASSERT_TRUE(allocationCountingAvailable());
    DspChainHost host;
    ASSERT_TRUE(host.configure(d::config(0), d::kRate, d::kChannels));
    ASSERT_EQ(host.fixedDelayFrames(), d::kDelayFrames);
    const double ownStep = d::inputMaxStep();
    std::vector<float> block;
    float last = 0.0f;
    double worstError = 0.0, worstStep = 0.0;
    std::size_t allocations = 0;
    for (std::size_t b = 0; b < d::kBlocks; ++b) {
        if (b > 0) { ASSERT_TRUE(host.configure(d::config(b), d::kRate, d::kChannels)); }
        d::fillBlock(block, b);
        {
            AllocationScope scope;
            host.process(block.data(), d::kBlock, d::kChannels);
            allocations += scope.count();
        }
        const auto m = d::measure(block, b, host.fixedDelayFrames(), last);
        ASSERT_TRUE(m.finite) << b;
        if (b < 2) continue;  // the look-ahead's initial silence
        worstError = std::max(worstError, m.errorRatio);
        worstStep = std::max(worstStep, m.maxStep);
        EXPECT_LT(m.errorRatio, 0.1) << "block " << b;
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_LE(worstStep, 1.1 * ownStep);
    RecordProperty("worst_block_error", std::to_string(worstError));
    RecordProperty("worst_step_over_input", std::to_string(worstStep / ownStep));
}

TEST(DspChainHostProcess, AudioPathNeverAllocates) {
    ASSERT_TRUE(allocationCountingAvailable());
    const int rate = 44100;
    DspChainHost host;
    json config = {{"rnnoise", {{"enable", 1}}}, {"eq_chain", eqStage(3)}, {"limiter", {{"enable", 1}}}};
    auto signal = interleave(mix(speechLike(static_cast<std::size_t>(rate), rate), pinkNoise(static_cast<std::size_t>(rate), 0.03)), 2);
    const std::uint32_t sizes[] = {64, 441, 512, 1024, 4096, 4800, 9000};
    for (int round = 0; round < 6; ++round) {
        // In turn: a band edit, an in-place update, a stage built new (look-ahead), a stage removed.
        switch (round % 3) {
        case 0: config["eq_chain"] = eqStage(3 + round); break;
        case 1: config["rnnoise"]["intensity"] = 0.5 + 0.1 * round; break;
        default: config["limiter"]["lookahead_ms"] = 1 + round; break;
        }
        if (round == 5) config.erase("rnnoise");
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

// An equaliser band edit leaves the noise suppressor before it running with its state: from the
// edit on, the output is that of a chain that had the new band from the start, within the
// equaliser's own settling.
TEST(DspChainHostProcess, EqualiserEditKeepsTheNoiseSuppressorsState) {
    const int rate = 48000;
    const unsigned channels = 2;
    const std::size_t frames = static_cast<std::size_t>(rate) * 2;
    const auto input = interleave(mix(speechLike(frames, rate, 0.3), pinkNoise(frames, 0.03, 5)), channels);
    auto configFor = [](double gainDb) { return json{{"rnnoise", {{"enable", 1}}}, {"eq_chain", eqStage(gainDb)}}.dump(); };
    const std::size_t editAt = 512 * 136;  // 1.45 s: a block boundary inside a syllable
    auto run = [&](double before, double after) {
        DspChainHost host;
        EXPECT_TRUE(host.configure(configFor(before), rate, channels));
        auto out = input;
        for (std::size_t off = 0; off + 512 <= frames; off += 512) {
            if (off == editAt) { EXPECT_TRUE(host.configure(configFor(after), rate, channels)); }
            host.process(out.data() + off * channels, 512, channels);
        }
        return channel(out, channels, 0);
    };
    const auto edited = run(3.0, 6.0);
    const auto newFromStart = run(6.0, 6.0);
    // Windows of 10 ms from 20 ms after the edit: the difference stays far below the signal.
    const std::size_t window = static_cast<std::size_t>(rate) / 100;
    double worstDb = -200.0;
    std::size_t measured = 0;
    for (std::size_t w = editAt + 960; w + window < editAt + static_cast<std::size_t>(rate) / 2; w += window) {
        const double reference = rms(newFromStart, w, w + window);
        if (reference < 1e-3) continue;
        ++measured;
        std::vector<float> diff(window);
        for (std::size_t i = 0; i < window; ++i) diff[i] = edited[w + i] - newFromStart[w + i];
        worstDb = std::max(worstDb, toDb(rms(diff, 0, window) / reference));
    }
    // A restarted suppressor differs by its whole output for about 0.2 s (0 dB and above); a kept
    // one differs only by the equaliser's settling, gone below float resolution within 20 ms.
    EXPECT_GT(measured, 20u);
    EXPECT_LT(worstDb, -40.0);
    RecordProperty("worst_window_difference_db", std::to_string(worstDb));
}

// A non-finite sample in the input is replaced on entry: the output is that of the same input with
// silence in its place, so it is back from the very next sample.
TEST(DspChainHostProcess, NonFiniteInputDoesNotPoisonTheChain) {
    const int rate = 48000;
    const json config = {{"rnnoise", {{"enable", 1}}}, {"eq_chain", eqStage(6)}, {"compressor", {{"enable", 1}}},
                         {"limiter", {{"enable", 1}}}};
    const std::size_t frames = 48000;
    const auto clean = interleave(mix(speechLike(frames, rate, 0.3), pinkNoise(frames, 0.02, 9)), 2);
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        auto poisoned = clean;
        auto silenced = clean;
        const std::size_t at = 24000 * 2 + 17;
        poisoned[at] = bad;
        silenced[at] = 0.0f;
        DspChainHost a, b;
        ASSERT_TRUE(a.configure(config.dump(), rate, 2));
        ASSERT_TRUE(b.configure(config.dump(), rate, 2));
        runBlocks(a, poisoned, 2, 480);
        runBlocks(b, silenced, 2, 480);
        for (float s : poisoned) ASSERT_TRUE(std::isfinite(s)) << bad;
        EXPECT_EQ(poisoned, silenced) << bad;
        EXPECT_EQ(Access::stageResets(a), 0u);
    }
}

// Whatever a stage computes, nothing non-finite leaves the chain; a stage whose state overflowed
// starts again by itself, and once its settings are sane it plays normally from the next block.
TEST(DspChainHostProcess, ExtremeGainsProduceNoNonFiniteSample) {
    const int rate = 48000;
    auto band = [](const char* type, double gainDb, int order) {
        return json{{"enable", 1}, {"type", type}, {"freq", 1000}, {"gainDb", gainDb}, {"q", 0.3}, {"order", order}};
    };
    struct Case {
        json bands;
        bool recovers;
    };
    // A state that overflows to a huge but finite value (three 400 dB sections into the compressor's
    // detector) is not non-finite: it decays over seconds, finite all along.
    const Case cases[] = {
        {json::array({band("peaking", 2000, 2)}), true},
        {json::array({band("peaking", -2000, 2)}), true},
        {json::array({band("low_shelf", 1e30, 4), band("high_shelf", 900, 2)}), true},
        {json::array({band("peaking", 400, 4), band("peaking", 400, 4), band("peaking", 400, 4)}), false},
    };
    const auto input = interleave(mix(speechLike(24000, rate, 0.3), pinkNoise(24000, 0.02)), 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bands.dump());
        DspChainHost host;
        json config = {{"eq_chain", {{"enable", 1}, {"bands", c.bands}}}, {"compressor", {{"enable", 1}}}};
        ASSERT_TRUE(host.configure(config.dump(), rate, 2));
        auto out = input;
        runBlocks(host, out, 2, 480, 0, 12000);
        // Sane settings again, taken in place: the equaliser's memories were reset, so it plays.
        json sane = c.bands;
        for (auto& b : sane) b["gainDb"] = 3;
        config["eq_chain"]["bands"] = sane;
        ASSERT_TRUE(host.configure(config.dump(), rate, 2));
        runBlocks(host, out, 2, 480, 12000, 24000);
        for (float s : out) ASSERT_TRUE(std::isfinite(s));
        if (c.recovers) { EXPECT_GT(rms(channel(out, 2, 0), 12480, 24000), 0.01) << "plays again within one block"; }
    }
}

// A mono source runs the chain once, up to the reverb's place in the order, and gives what two
// identical channels through every stage give: to the last bit, except the de-reverberation, whose
// two channels share one complex transform, within float rounding. Both rates (at 44.1 kHz the
// noise stage converts to 48 kHz and back), blocks that are and are not multiples of its frame.
TEST(DspChainHostMonoSource, GivesWhatTwoIdenticalChannelsGive) {
    namespace m = vesk::test::mono;
    const json allStages = [] {
        json c = json::object();
        for (const auto& name : DspChainHost::defaultOrder()) c[name] = {{"enable", 1}};
        return c;
    }();
    json noDereverb = allStages;
    noDereverb.erase("reverb_compressor");
    json noReverb = noDereverb;
    noReverb.erase("ir_reverb");
    json reverbFirst = noDereverb;
    reverbFirst["processing_order"] = {"ir_reverb", "rnnoise", "eq_chain", "compressor", "limiter"};
    struct Case {
        const char* what;
        json config;
        double tolerance;  // 0: bit for bit
        std::vector<std::uint32_t> widths;
    };
    const Case cases[] = {
        {"every stage but the reverb and the de-reverberation", noReverb, 0.0, {1, 1, 1, 1, 1, 1, 1, 2}},
        {"the reverb widens, the limiter after it runs on two channels", noDereverb, 0.0, {1, 1, 1, 1, 1, 1, 1, 2, 2}},
        {"the reverb first: every stage on two channels", reverbFirst, 0.0, {2, 2, 2, 2, 2}},
        {"every stage", allStages, 1e-6, {1, 1, 1, 1, 1, 1, 1, 1, 2, 2}},
    };
    for (const auto& [rate, block] : {std::pair{48000, 512u}, std::pair{44100, 333u}}) {
        const auto source = m::voice(rate, 1.5);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(rate) + " Hz, blocks of " + std::to_string(block));
            const auto r = m::compare({{0, c.config.dump()}}, rate, source, block);
            ASSERT_TRUE(r.configured);
            EXPECT_GT(r.peak, 0.1);
            if (c.tolerance == 0.0) {
                EXPECT_EQ(r.differing, 0u) << "largest difference " << r.maxDifference;
            } else {
                EXPECT_LE(r.maxDifference, c.tolerance);
            }
            DspChainHost host;
            ASSERT_TRUE(host.configure(c.config.dump(), rate, 2, 1));
            takeOver(host, 2);
            std::vector<std::uint32_t> widths;
            for (const auto& s : Access::running(host)) widths.push_back(s.width);
            EXPECT_EQ(widths, c.widths);
        }
    }
    // Without the reverb the two channels stay one signal.
    EXPECT_TRUE(m::compare({{0, noReverb.dump()}}, 48000, m::voice(48000, 0.5), 512).monoChannelsEqual);

    DspChainHost host;
    EXPECT_FALSE(host.configure("{}", 48000, 2, 3));
    EXPECT_FALSE(host.configure("{}", 48000, 2, 0));
    EXPECT_TRUE(host.configure("{}", 48000, 1, 1));
}

// The reverb switched on and off every 100 ms while a parameter is dragged (a change every 10 ms,
// in place, and a compressor added and removed): the mono path gives what the two-channel path
// gives, bit for bit, every block processed (it follows the input delayed by the chain's delay,
// plus the faint reverb), no step beyond the input's own, no allocation. The switch changes no
// other stage: the equaliser before the reverb and the limiter after it keep running, each with
// its width and state.
TEST(DspChainHostMonoSource, ReverbSwitchedWhileAudioRuns) {
    namespace d = vesk::test::drag;
    namespace m = vesk::test::mono;
    ASSERT_TRUE(allocationCountingAvailable());
    auto config = [](std::size_t n) {
        json c = json::parse(d::config(n));
        if ((n / 10) % 2 == 1) c["ir_reverb"] = {{"enable", 1}, {"mix", 0.05}};
        return c.dump();
    };
    constexpr std::size_t blocks = 300;
    std::vector<std::pair<std::size_t, std::string>> changes;
    for (std::size_t n = 0; n < blocks; ++n) changes.emplace_back(n, config(n));
    std::vector<float> source(blocks * d::kBlock);
    for (std::size_t f = 0; f < source.size(); ++f) source[f] = d::input(static_cast<std::int64_t>(f), 0);

    const auto r = m::compare(changes, d::kRate, source, d::kBlock);
    ASSERT_TRUE(r.configured);
    EXPECT_EQ(r.differing, 0u) << "largest difference " << r.maxDifference;
    EXPECT_EQ(r.allocations, 0u);
    const double ownStep = d::inputMaxStep();
    double worstError = 0.0, worstStep = 0.0;
    for (std::size_t b = 2; b < blocks; ++b) {  // after the look-ahead's initial silence
        double err = 0.0, ref = 0.0;
        for (std::uint32_t i = 0; i < d::kBlock; ++i) {
            const std::size_t at = b * d::kBlock + i;
            const float x = d::input(static_cast<std::int64_t>(at) - d::kDelayFrames, 0);
            err += (r.output[at] - x) * static_cast<double>(r.output[at] - x);
            ref += static_cast<double>(x) * x;
            worstStep = std::max(worstStep, static_cast<double>(std::fabs(r.output[at] - r.output[at - 1])));
        }
        worstError = std::max(worstError, std::sqrt(err / ref));
    }
    EXPECT_LT(worstError, 0.1);
    EXPECT_LE(worstStep, 1.1 * ownStep);
    RecordProperty("worst_block_error", std::to_string(worstError));
    RecordProperty("worst_step_over_input", std::to_string(worstStep / ownStep));

    DspChainHost host;
    ASSERT_TRUE(host.configure(config(0), d::kRate, 2, 1));
    takeOver(host, 2);
    VeskDspProcessorHandle* eq = Access::stage(host, "eq_chain");
    VeskDspProcessorHandle* limiter = Access::stage(host, "limiter");
    for (const std::size_t n : {10u, 20u, 30u}) {
        ASSERT_TRUE(host.configure(config(n), d::kRate, 2, 1));
        takeOver(host, 2);
        EXPECT_EQ(Access::stage(host, "ir_reverb") != nullptr, n != 20u);
        EXPECT_EQ(Access::stage(host, "eq_chain"), eq);
        EXPECT_EQ(Access::stage(host, "limiter"), limiter);
        for (const auto& s : Access::running(host)) {
            if (s.name.empty()) continue;  // fading out
            EXPECT_EQ(s.width, s.name == "ir_reverb" || s.name == "limiter" ? 2u : 1u) << s.name;
        }
    }
    // A new processing order that moves the compressor behind the reverb builds it new, on two
    // channels, and fades it in there while the old one fades out before the reverb's place.
    ASSERT_TRUE(host.configure(config(10), d::kRate, 2, 1));
    takeOver(host, 2);
    json reordered = json::parse(config(10));
    reordered["processing_order"] = {"eq_chain", "ir_reverb", "compressor", "limiter"};
    VeskDspProcessorHandle* compressor = Access::stage(host, "compressor");
    ASSERT_NE(compressor, nullptr);
    ASSERT_TRUE(host.configure(reordered.dump(), d::kRate, 2, 1));
    std::vector<float> block(d::kBlock * 2);
    for (std::size_t b = 0; b < 4; ++b) {
        d::fillBlock(block, b);
        host.process(block.data(), d::kBlock, 2);
        for (float x : block) ASSERT_TRUE(std::isfinite(x));
    }
    std::vector<std::string> names;
    for (const auto& s : Access::running(host)) {
        if (!s.name.empty()) names.push_back(s.name + "/" + std::to_string(s.width));
        if (s.name == "compressor") { EXPECT_NE(s.current, compressor); }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"eq_chain/1", "ir_reverb/2", "compressor/2", "limiter/2"}));
}
