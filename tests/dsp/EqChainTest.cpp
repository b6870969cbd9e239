// The equaliser: each band type's response, measured with sines, against what its design promises;
// the band parser; and the in-place update rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EqChain.h"
#include "TestSignals.h"
#include "VeskDsp.h"

using namespace vesk::test;
using nlohmann::json;

namespace {

constexpr int kRate = 48000;

// Gain in dB of one sine through a fresh equaliser made from params.
double measureDb(const json& params, double freq, int rate = kRate) {
    EqChainPlugin eq(params, rate, 1);
    const std::size_t frames = static_cast<std::size_t>(rate) * 3 / 4;
    const auto in = sine(frames, freq, rate, 0.25);
    auto out = in;
    eq.process(out.data(), static_cast<unsigned>(frames), 1);
    // Skip the settling of the slowest filters (25 Hz bands need well over 100 ms).
    const std::size_t settle = static_cast<std::size_t>(rate) / 4;
    // Whole periods only, so the RMS does not depend on where the window cuts the sine.
    const double period = rate / freq;
    const auto periods = static_cast<std::size_t>(double(frames - settle) / period);
    const std::size_t end = settle + static_cast<std::size_t>(std::lround(periods * period));
    return toDb(rms(out, settle, end) / rms(in, settle, end));
}

json oneBand(const json& band) { return json{{"bands", json::array({band})}}; }

// The gain of the one-pole forms as designed: low-pass y = (1-p) x + p y[n-1]; high-pass
// y = k (y[n-1] + x - x[n-1]) with k = (1 + p) / 2.
double onePoleDb(bool highPass, double fc, double f, double fs = kRate) {
    const double p = std::exp(-2 * kPi * fc / fs);
    const double w = 2 * kPi * f / fs;
    const double re = std::cos(w), im = -std::sin(w);  // z^-1
    double nr, ni, dr, di;
    if (highPass) {
        const double k = (1 + p) / 2;
        nr = k * (1 - re);
        ni = -k * im;
        dr = 1 - k * re;
        di = -k * im;
    } else {
        nr = 1 - p;
        ni = 0;
        dr = 1 - p * re;
        di = -p * im;
    }
    return toDb(std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di)));
}

struct ResponsePoint {
    const char* what;
    json band;
    double freq;
    double expectDb;
    double toleranceDb;
};

}  // namespace

TEST(EqChainResponse, MatchesTheDesignAtCentresAndEdges) {
    // Peaking band edges at half the dB gain: f0 * 2^(+-BW/2), BW the bandwidth in octaves that
    // the design's Q stands for.
    const double f0 = 1000.0, q = 1.0;
    const double w0 = 2 * kPi * f0 / kRate;
    const double bw = 2.0 / std::log(2.0) * std::asinh(1.0 / (2.0 * q)) * std::sin(w0) / w0;
    const double lowEdge = f0 * std::pow(2.0, -bw / 2), highEdge = f0 * std::pow(2.0, bw / 2);

    const json peak6 = {{"enable", 1}, {"type", "peaking"}, {"freq", f0}, {"gainDb", 6}, {"q", q}};
    const json peak12x2 = {{"enable", 1}, {"type", "peaking"}, {"freq", 2500}, {"gainDb", 12}, {"q", 2}, {"order", 4}};
    const json lowShelf = {{"enable", 1}, {"type", "low_shelf"}, {"freq", 200}, {"gainDb", 6}, {"s", 1}};
    const json highShelf = {{"enable", 1}, {"type", "high_shelf"}, {"freq", 4000}, {"gainDb", -9}, {"s", 1}};
    const json highShelf4 = {{"enable", 1}, {"type", "hs"}, {"freq", 4000}, {"gainDb", -9}, {"order", 4}};
    const json lpf2 = {{"enable", 1}, {"type", "lpf"}, {"freq", 1000}, {"q", 0.70710678}, {"order", 2}};
    const json lpf4 = {{"enable", 1}, {"type", "lowpass"}, {"freq", 1000}, {"order", 4}};
    const json hpf4 = {{"enable", 1}, {"type", "hpf"}, {"freq", 100}, {"order", 4}};
    const json lpf1 = {{"enable", 1}, {"type", "lpf"}, {"freq", 1000}, {"order", 1}};
    const json hpf1 = {{"enable", 1}, {"type", "high_pass"}, {"freq", 300}, {"order", 1}};
    const json hpf3 = {{"enable", 1}, {"type", "hpf"}, {"freq", 300}, {"q", 0.70710678}, {"order", 3}};

    const ResponsePoint points[] = {
        {"peaking centre", peak6, f0, 6.0, 0.05},
        {"peaking lower edge", peak6, lowEdge, 3.0, 0.1},
        {"peaking upper edge", peak6, highEdge, 3.0, 0.1},
        {"peaking far below", peak6, 60, 0.0, 0.1},
        {"order-4 peaking centre", peak12x2, 2500, 12.0, 0.05},
        {"low shelf plateau", lowShelf, 20, 6.0, 0.2},
        {"low shelf midpoint", lowShelf, 200, 3.0, 0.1},
        {"low shelf far above", lowShelf, 8000, 0.0, 0.1},
        {"high shelf plateau", highShelf, 20000, -9.0, 0.3},
        {"high shelf midpoint", highShelf, 4000, -4.5, 0.1},
        {"high shelf far below", highShelf, 200, 0.0, 0.1},
        {"order-4 high shelf midpoint", highShelf4, 4000, -4.5, 0.1},
        {"order-4 high shelf plateau", highShelf4, 20000, -9.0, 0.3},
        {"low-pass order 2 at corner", lpf2, 1000, -3.01, 0.05},
        {"low-pass order 2 passband", lpf2, 100, 0.0, 0.05},
        {"low-pass order 2 two octaves up", lpf2, 4000, -24.6, 1.0},
        {"low-pass order 4 at corner", lpf4, 1000, -3.01, 0.05},
        {"low-pass order 4 two octaves up", lpf4, 4000, -48.8, 1.5},
        {"high-pass order 4 at corner", hpf4, 100, -3.01, 0.05},
        {"high-pass order 4 two octaves down", hpf4, 25, -48.2, 1.5},
        {"high-pass order 4 passband", hpf4, 2000, 0.0, 0.05},
        {"one-pole low-pass at corner", lpf1, 1000, onePoleDb(false, 1000, 1000), 0.05},
        {"one-pole low-pass stopband", lpf1, 8000, onePoleDb(false, 1000, 8000), 0.05},
        {"one-pole high-pass at corner", hpf1, 300, onePoleDb(true, 300, 300), 0.05},
        {"one-pole high-pass stopband", hpf1, 50, onePoleDb(true, 300, 50), 0.1},
        {"order-3 high-pass at corner", hpf3, 300, onePoleDb(true, 300, 300) - 3.01, 0.05},
    };
    for (const auto& p : points) {
        EXPECT_NEAR(measureDb(oneBand(p.band), p.freq), p.expectDb, p.toleranceDb) << p.what << " at " << p.freq << " Hz";
    }
}

TEST(EqChainResponse, BandsCascadeInSeries) {
    // Two peaking bands far apart each keep their own centre gain.
    const json params = {{"bands",
                          {{{"enable", 1}, {"freq", 150}, {"gainDb", -6}, {"q", 2}},
                           {{"enable", 0}, {"freq", 1000}, {"gainDb", 20}},
                           {{"enable", 1}, {"freq", 6000}, {"gainDb", 4}, {"q", 2}}}}};
    EXPECT_NEAR(measureDb(params, 150), -6.0, 0.1);
    EXPECT_NEAR(measureDb(params, 6000), 4.0, 0.1);
    EXPECT_NEAR(measureDb(params, 1000), 0.0, 0.2);  // the disabled band does nothing
}

TEST(EqChainParsing, BandFieldsAndDesignChoices) {
    struct Case {
        const char* what;
        json band;
        int type;
        int order;
        bool onePole;
        int sections;
    };
    const Case cases[] = {
        {"capitalised type is peaking", {{"enable", 1}, {"type", "Low_Shelf"}}, kEqPeaking, 2, false, 1},
        {"ls is a low shelf", {{"enable", 1}, {"type", "ls"}}, kEqLowShelf, 2, false, 1},
        {"highshelf", {{"enable", 1}, {"type", "highshelf"}}, kEqHighShelf, 2, false, 1},
        {"non-text type", {{"enable", 1}, {"type", 3}}, kEqPeaking, 2, false, 1},
        {"order 3.9 truncates", {{"enable", 1}, {"type", "lpf"}, {"order", 3.9}}, kEqLowPass, 3, true, 1},
        {"order 0 is one-pole", {{"enable", 1}, {"type", "hpf"}, {"order", 0}}, kEqHighPass, 0, true, 0},
        {"order 6 is the Butterworth pair", {{"enable", 1}, {"type", "lpf"}, {"order", 6}}, kEqLowPass, 6, false, 2},
        {"order as text", {{"enable", 1}, {"type", "lpf"}, {"order", "4"}}, kEqLowPass, 4, false, 2},
        {"peaking order 4 splits", {{"enable", 1}, {"order", 4}, {"gainDb", 12}}, kEqPeaking, 4, false, 2},
        {"disabled band is neutral", {{"enable", 0}, {"type", "lpf"}}, kEqLowPass, 2, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EqChainPlugin eq(oneBand(c.band), kRate, 2);
        const auto& band = eq.chain().band(0, 1);
        EXPECT_EQ(band.config.type, c.type);
        EXPECT_EQ(band.config.order, c.order);
        EXPECT_EQ(band.onePole.active, c.onePole);
        EXPECT_EQ(band.sections, c.sections);
    }

    // A peaking order-4 band is two identical 6 dB sections.
    EqChainPlugin split(oneBand({{"enable", 1}, {"order", 4}, {"gainDb", 12}, {"freq", 1000}}), kRate, 1);
    EqChain::Biquad six;
    EqChain::DesignPeaking(six, kRate, 1000, 0.707f, 6.0);  // the band's q as stored
    for (int s = 0; s < 2; ++s) {
        EXPECT_DOUBLE_EQ(split.chain().band(0, 0).biquads[s].b0, six.b0);
        EXPECT_DOUBLE_EQ(split.chain().band(0, 0).biquads[s].a2, six.a2);
    }
}

TEST(EqChainParsing, FrequencyClampAndFallbacks) {
    struct Case {
        json band;
        double designFreq;
        float q;  // as the band stores it
        float s;
    };
    const Case cases[] = {
        {{{"enable", 1}, {"freq", 30000}}, 22800, 0.707f, 1},
        {{{"enable", 1}, {"freq", 2}}, 10, 0.707f, 1},
        {{{"enable", 1}, {"freq", 500}, {"q", 0}}, 500, 0.707f, 1},
        {{{"enable", 1}, {"freq", 500}, {"q", -3}, {"type", "ls"}, {"s", 0}}, 500, 0.707f, 1},
        {{{"enable", 1}, {"freq", "nan"}, {"type", "hs"}}, 1000, 0.707f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.band.dump());
        json band = c.band;
        band["gainDb"] = 5;
        EqChainPlugin eq(oneBand(band), kRate, 1);
        EqChain::Biquad want;
        const int type = eq.chain().band(0, 0).config.type;
        if (type == kEqLowShelf) {
            EqChain::DesignLowShelf(want, kRate, c.designFreq, c.s, 5);
        } else if (type == kEqHighShelf) {
            EqChain::DesignHighShelf(want, kRate, c.designFreq, c.s, 5);
        } else {
            EqChain::DesignPeaking(want, kRate, c.designFreq, c.q, 5);
        }
        const auto& got = eq.chain().band(0, 0).biquads[0];
        EXPECT_NEAR(got.b0, want.b0, 1e-8);
        EXPECT_NEAR(got.b1, want.b1, 1e-8);
        EXPECT_NEAR(got.a1, want.a1, 1e-8);
        EXPECT_NEAR(got.a2, want.a2, 1e-8);
    }
}

TEST(EqChainModule, ChannelsEnableAndMetrics) {
    const json band = {{"enable", 1}, {"freq", 1000}, {"gainDb", 12}};
    auto in = interleave(sine(4800, 1000, kRate, 0.1), 2);

    // Created for 2 channels: a 1-channel block passes untouched.
    EqChainPlugin stereo(oneBand(band), kRate, 2);
    auto mono = sine(4800, 1000, kRate, 0.1);
    const auto monoIn = mono;
    stereo.process(mono.data(), 4800, 1);
    EXPECT_EQ(mono, monoIn);
    EXPECT_EQ(stereo.metrics()["enabled"], 1);

    // 9 channels: never active. Every band off: inactive and untouched. "enable" 0: untouched.
    EqChainPlugin nine(oneBand(band), kRate, 9);
    EXPECT_EQ(nine.metrics()["enabled"], 0);
    EqChainPlugin allOff(json{{"enable", 1}}, kRate, 2);
    EXPECT_EQ(allOff.metrics()["enabled"], 0);
    json disabled = oneBand(band);
    disabled["enable"] = 0;
    EqChainPlugin off(disabled, kRate, 2);
    for (PluginProcessor* p : {static_cast<PluginProcessor*>(&allOff), static_cast<PluginProcessor*>(&off)}) {
        auto block = in;
        p->process(block.data(), 4800, 2);
        EXPECT_EQ(block, in);
    }
}

// A band edit that keeps the bands' shapes (frequency, gain, q, slope; the module's enable) is
// taken in place, the design copied in with the filter memories kept: the output moves to what a
// fresh equaliser with the new bands gives, without a step at the edit. A new shape (a band on or
// off, another type or order) is refused: it needs a new module.
TEST(EqChainModule, BandEditsAreTakenInPlaceWhenTheShapesStay) {
    const json bands = json::array({{{"enable", 1}, {"freq", 1000}, {"gainDb", 6}},
                                    {{"enable", 1}, {"type", "hpf"}, {"freq", 80}, {"order", 4}}});
    const json params = {{"enable", 1}, {"bands", bands}};
    json moved = params;
    moved["bands"][0]["freq"] = 1200;
    moved["bands"][0]["gainDb"] = -4;
    moved["bands"][0]["q"] = 2;
    json cutMoved = params;
    cutMoved["bands"][1]["freq"] = 150;
    json onlyEnable = params;
    onlyEnable["enable"] = 0;
    json reordered = params;
    reordered["bands"][1]["order"] = 2;
    json retyped = params;
    retyped["bands"][0]["type"] = "ls";
    json added = params;
    added["bands"][2] = {{"enable", 1}, {"type", "lpf"}, {"freq", 6000}, {"order", 3}};
    json eighth = params;
    eighth["bands"][7] = {{"enable", 1}, {"gainDb", 20}};  // ignored
    const json missing = {{"enable", 1}};  // bands back to the defaults
    struct Case {
        const char* what;
        const json& p;
        int accepted;
    };
    const Case cases[] = {{"freq, gain and q moved", moved, 1}, {"cut moved", cutMoved, 1}, {"enable only", onlyEnable, 1},
                          {"eighth band", eighth, 1},           {"order changed", reordered, 0},
                          {"type changed", retyped, 0},          {"band added", added, 0},
                          {"bands omitted", missing, 0}};
    const auto input = sine(19200, 700, kRate, 0.3);
    for (const auto& c : cases) {
        VeskDspProcessorHandle* h = VeskDsp_CreateProcessor("eq", params.dump().c_str(), kRate, 1);
        VeskDspProcessorHandle* fresh = VeskDsp_CreateProcessor("eq", c.p.dump().c_str(), kRate, 1);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(VeskDsp_CanUpdateProcessorParams(h, c.p.dump().c_str()), c.accepted) << c.what;
        VeskDspPreparedUpdate* update = VeskDsp_PrepareProcessorUpdate(h, c.p.dump().c_str());
        EXPECT_EQ(update != nullptr, c.accepted == 1) << c.what;
        // Switching the module off in place is immediate (the chain host fades a stage out instead).
        if (update != nullptr && &c.p == &onlyEnable) VeskDsp_FreeProcessorUpdate(update);
        if (update != nullptr && &c.p != &onlyEnable) {
            auto out = input;
            auto reference = input;
            VeskDsp_ProcessInterleaved(h, out.data(), 9600, 1);
            EXPECT_EQ(VeskDsp_ApplyProcessorUpdate(fresh, update), 0) << "prepared for another processor";
            EXPECT_EQ(VeskDsp_ApplyProcessorUpdate(h, update), 1) << c.what;
            VeskDsp_FreeProcessorUpdate(update);
            VeskDsp_ProcessInterleaved(h, out.data() + 9600, 9600, 1);
            VeskDsp_ProcessInterleaved(fresh, reference.data(), 19200, 1);
            // The louder of the two designs bounds the step at the edit; a restart would be a jump.
            const double louder = std::max(maxStep(out, 4800, 9600), maxStep(reference, 4800, 19200));
            EXPECT_LE(maxStep(out, 4800, 19200), 1.05 * louder) << c.what;
            double worst = 0.0;
            for (std::size_t i = 14400; i < 19200; ++i) worst = std::max(worst, std::fabs(double(out[i]) - reference[i]));
            EXPECT_LT(worst, 1e-4) << c.what << ": settled on the new design";
        }
        EXPECT_EQ(VeskDsp_UpdateProcessorParams(h, c.p.dump().c_str()), c.accepted) << c.what;
        VeskDsp_DestroyProcessor(h);
        VeskDsp_DestroyProcessor(fresh);
    }
}

TEST(EqChainModule, RedesignKeepsTheFilterMemories) {
    // An in-place update mid-signal must not restart the filters: no click at the update.
    const json params = oneBand({{"enable", 1}, {"type", "lpf"}, {"freq", 500}, {"order", 3}});
    EqChainPlugin eq(params, kRate, 1);
    auto signal = sine(9600, 300, kRate, 0.5);
    const auto in = signal;
    eq.process(signal.data(), 4800, 1);
    ASSERT_TRUE(eq.update(params));
    eq.process(signal.data() + 4800, 4800, 1);
    EXPECT_LE(maxStep(signal, 2400, 9600), 1.01 * maxStep(in, 0, 9600));
}
