#pragma once

#include <complex>
#include <vector>

#include "InterleavedProcessor.h"
#include "PluginProcessor.h"

struct ReverbCompressorConfig {
    float maxReductionDb = 9.0f;
    float sensitivity = 0.55f;
    float absoluteFloorDb = -70.5f;
    float tailMs = 900.0f;
    float attackMs = 18.0f;
    float releaseMs = 190.0f;
    float detectorLowHz = 220.0f;
    float detectorHighHz = 7000.0f;
    float lowPreserveHz = 180.0f;
    float lowPreserveAmount = 0.82f;
    float highDampingHz = 4200.0f;
    float highDampingDb = 6.0f;
    float voiceProtect = 0.84f;
    float artifactSmooth = 0.7f;
    float vadProbability = -1.0f;
    float amount = 1.0f;
    float mix = 0.85f;
    int linkChannels = 1;
    int enable = 1;
};

ReverbCompressorConfig ParseReverbCompressorFromJson(const ReverbCompressorConfig& config) noexcept;

// A fixed-capacity first-in first-out sample queue: storage is taken once, so pushing and popping
// never allocate on the audio thread. Popping an empty queue gives 0.
class SampleFifo {
public:
    void reserve(size_t capacity) { buf_.assign(capacity, 0.0f); clear(); }
    void clear() noexcept { head_ = count_ = 0; }
    void prefillZeros(size_t n) noexcept {
        for (size_t i = 0; i < n; ++i) push(0.0f);
    }
    void push(float x) noexcept {
        if (buf_.empty()) return;
        if (count_ == buf_.size()) pop();  // never expected: capacities cover the steady state
        const size_t tail = head_ + count_;
        buf_[tail < buf_.size() ? tail : tail - buf_.size()] = x;
        ++count_;
    }
    float pop() noexcept {
        if (count_ == 0) return 0.0f;
        const float x = buf_[head_];
        if (++head_ == buf_.size()) head_ = 0;
        --count_;
        return x;
    }

private:
    std::vector<float> buf_;
    size_t head_ = 0, count_ = 0;
};

// De-reverberation by short-time spectral gains: 1024-point frames, hop 256, square-root Hann
// windows. Per bin, the estimates of noise, reverberant energy and tail decide how strongly a bin
// is dominated by a decaying tail rather than by direct voice or onsets; such bins are turned
// down within voice-protection limits. The processed path is mixed with an equally delayed dry
// path. Latency 1536 samples.
class ReverbCompressor final : public InterleavedProcessor {
public:
    static constexpr int kFftSize = 1024;
    static constexpr int kHop = 256;
    static constexpr int kBins = kFftSize / 2 + 1;
    static constexpr int kOlaSize = kFftSize + kHop;
    static constexpr int kOutputPrefill = 768;
    static constexpr int kLatency = 1536;

    struct Published {
        float gainReductionDb = 0, tailConfidence = 0, directDb = -120, roomDb = -120, tailScoreDb = -120;
        float levelConfidence = 0, voiceProtect = 0, onsetConfidence = 0, learningGate = 0, targetReductionDb = 0;
        float lowReductionDb = 0, midReductionDb = 0, highReductionDb = 0, latencyMs = 0, noiseFloorDb = -120;
        float residualTailConfidence = 0;
    };

    void prepare(int sampleRate, int channels, const ReverbCompressorConfig& config);
    void updateTunables(const ReverbCompressorConfig& config) noexcept;
    // Empties every running estimate and queue in place, as after prepare; the settings stay.
    void clearState() noexcept;
    void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept override;

    const ReverbCompressorConfig& settings() const noexcept { return cfg_; }
    const Published& published() const noexcept { return pub_; }
    float frequencyForBin(int k) const noexcept { return static_cast<float>(k) * fs_ / kFftSize; }
    float bandWeight(float f) const noexcept;

    // In-place radix-2 transform of kFftSize points; the inverse scales by 1/N.
    void fft(std::vector<std::complex<float>>& data, bool inverse) const noexcept;

private:
    void resetState();
    void computeBinShapes() noexcept;
    // What one hop's band statistics decide for every bin.
    struct FrameFactors {
        float s, vp, tc, aAtt, aRel, aFast, F, vad, O0, O1, oc, tcConf, gate, boost, learn, noiseWeight;
        bool learningAllowed;
        unsigned onsetHold;
    };
    // Block maxima and band sums of the per-bin values, for the published metrics.
    struct BinStats {
        float maxReduction = 0, maxScore = 0, maxBl = 0, maxPr1 = 0, maxLw = 0, maxTarget = 0, maxDe = 0;
        float bandSum[3] = {0, 0, 0};
        int bandCount[3] = {0, 0, 0};
    };

    void processFrame(unsigned channels) noexcept;
    // Per-bin decisions for one power spectrum against the given tail, previous-power and gain
    // states; leaves the gains in binGain_ and updates the estimates.
    void analyseBins(const float* power, std::vector<float>& tail, std::vector<float>& prevPower, std::vector<float>& gain,
                     const FrameFactors& ff, BinStats& stats) noexcept;
    void applyBinGains(std::vector<std::complex<float>>& work) const noexcept;
    void forwardTransforms(unsigned channels) noexcept;
    void inverseTransforms(unsigned channels) noexcept;
    void pushFrameOutput(unsigned channels) noexcept;

    struct Channel {
        std::vector<float> input;  // ring of the last kFftSize samples
        unsigned inputWrite = 0;
        std::vector<float> ola;
        SampleFifo output;
        SampleFifo dry;
        std::vector<std::complex<float>> work;
        std::vector<float> power, tail, prevPower, gain;
    };

    ReverbCompressorConfig cfg_;
    float fs_ = 48000.0f;
    float mix_ = 0.85f, mixTarget_ = 0.85f, mixSmooth_ = 1.0f;
    bool link_ = true;
    unsigned hopCounter_ = 0;

    std::vector<float> window_;
    std::vector<unsigned> bitReverse_;
    std::vector<float> stageTwiddleRe_, stageTwiddleIm_;
    Channel ch_[2];
    std::vector<float> weight_;
    std::vector<float> sharedTail_, sharedPrevPower_, sharedGain_, noise_, reverb_;
    std::vector<float> avgPower_;
    std::vector<float> binGain_;
    std::vector<std::complex<float>> packed_;  // both channels in one transform
    float prevBandPower_ = 1e-12f;
    unsigned protectHold_ = 0, onsetHold_ = 0;

    // Per-bin factors that depend only on the settings.
    std::vector<float> binWeight_, presence_, staticVoiceBand_, preserve_, highDamp_, emphasis_;
    std::vector<unsigned char> bandOf_;

    Published pub_;
};

// Processor id "reverb_compressor".
class ReverbCompressorPlugin final : public PluginProcessor {
public:
    ReverbCompressorPlugin(const nlohmann::json& params, int sampleRate, int channels);

    // "reduction" (percent), when present and readable, sets the amount.
    static ReverbCompressorConfig configFrom(const nlohmann::json& params);

    void process(float* interleaved, unsigned frames, unsigned channels) noexcept override;
    nlohmann::json metrics() const override;
    std::unique_ptr<PreparedUpdate> prepareUpdate(const nlohmann::json& params) const override;
    void applyUpdate(const PreparedUpdate& update) noexcept override;
    void resetState() noexcept override;

    const ReverbCompressor& processor() const noexcept { return compressor_; }

private:
    ReverbCompressor compressor_;
};
