#pragma once

#include <array>

#include <nlohmann/json.hpp>

#include "InterleavedProcessor.h"
#include "PluginProcessor.h"

// Seven-band equaliser: each band a peaking filter, a low or high shelf, or a high-pass or
// low-pass of order 1 to 4, computed in double precision for up to eight channels.

enum EqBandType : int { kEqPeaking = 0, kEqLowShelf = 1, kEqHighShelf = 2, kEqHighPass = 3, kEqLowPass = 4 };

struct BandConfig {
    int enable = 0;
    int type = kEqPeaking;
    float freq = 1000.0f;
    float gainDb = 0.0f;
    float q = 0.707f;
    float s = 1.0f;
    int order = 2;
};

class EqChain final : public InterleavedProcessor {
public:
    static constexpr unsigned kBands = 7;
    static constexpr unsigned kMaxChannels = 8;

    struct OnePole {
        bool active = false;
        bool highPass = false;
        double gain = 1.0;  // (1 - p) for the low-pass, (1 + p) / 2 for the high-pass
        double pole = 0.0;  // p for the low-pass, (1 + p) / 2 for the high-pass
        double x1 = 0.0;
        double y1 = 0.0;
    };
    // Transposed direct form II, normalised by a0.
    struct Biquad {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        double z1 = 0.0, z2 = 0.0;
    };
    struct BandRt {
        BandConfig config;
        OnePole onePole;
        int sections = 0;
        Biquad biquads[2];
    };

    EqChain() noexcept { Reset(); }

    // Designs every band for every channel; filter memories of configured channels carry on.
    // A channel count outside 1..8 or a rate not above 0 resets the chain instead.
    void ConfigureAll(float sampleRate, unsigned channels, const BandConfig bands[kBands]) noexcept;
    static void ConfigureBandRt(BandRt& band, float sampleRate) noexcept;
    void Reset() noexcept;
    // Takes the coefficients of a chain designed elsewhere for the same channel count; the filter
    // memories of the sections that stay in use carry on. Copies only.
    void AdoptDesign(const EqChain& design) noexcept;
    // Zeroes every filter memory; the design stays.
    void ClearMemories() noexcept;

    void ProcessInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept;
    void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept override {
        ProcessInterleaved(interleaved, frames, channels);
    }

    bool active() const noexcept { return active_; }
    unsigned channels() const noexcept { return channels_; }
    const BandRt& band(unsigned band, unsigned channel) const noexcept { return rt_[band][channel]; }

    // Section design and processing; exposed for tests of the designs.
    static void ResetOnePole(OnePole& s) noexcept;
    static void ResetBiquad(Biquad& s) noexcept;
    static double ProcessOnePole(OnePole& s, double x) noexcept;
    static double ProcessBiquad(Biquad& s, double x) noexcept;
    static void DesignOnePoleLPF(OnePole& s, double fs, double freq) noexcept;
    static void DesignOnePoleHPF(OnePole& s, double fs, double freq) noexcept;
    static void DesignPeaking(Biquad& s, double fs, double freq, double q, double gainDb) noexcept;
    static void DesignLowShelf(Biquad& s, double fs, double freq, double slope, double gainDb) noexcept;
    static void DesignHighShelf(Biquad& s, double fs, double freq, double slope, double gainDb) noexcept;
    static void DesignLPF(Biquad& s, double fs, double freq, double q) noexcept;
    static void DesignHPF(Biquad& s, double fs, double freq, double q) noexcept;

private:
    unsigned channels_ = 0;
    bool active_ = false;
    std::array<std::array<BandRt, kMaxChannels>, kBands> rt_{};
};

// The "eq_chain" module: the chain, its enable flag and the seven bands in force.
class EqChainPlugin final : public PluginProcessor {
public:
    EqChainPlugin(const nlohmann::json& params, int sampleRate, int channels);

    // The seven bands of a params object; missing or malformed entries keep their defaults.
    static std::array<BandConfig, EqChain::kBands> bandsFrom(const nlohmann::json& params);
    static int bandTypeFrom(const nlohmann::json& band);

    void process(float* interleaved, unsigned frames, unsigned channels) noexcept override;
    nlohmann::json metrics() const override;
    std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const override;
    void applyUpdate(const PreparedUpdate& update) noexcept override;
    void resetState() noexcept override;

    const EqChain& chain() const noexcept { return chain_; }
    static bool sameShape(const BandConfig& a, const BandConfig& b) noexcept;

private:
    int sampleRate_;
    int channels_;
    int enable_;
    std::array<BandConfig, EqChain::kBands> bands_;
    std::array<BandConfig, EqChain::kBands> shape_;  // the bands at creation: their shapes never change
    EqChain chain_;
};
