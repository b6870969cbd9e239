/*
 * Turns down the parts of a signal that look like a decaying room tail. Samples enter a ring and a
 * dry queue; after 256 of them a hop runs: windowed forward transform, band statistics for the
 * whole frame, a gain for each bin, inverse transform, then overlap-add into an output queue. The
 * noise, reverb and tail estimates carry over from hop to hop, so a hop is judged against what
 * earlier hops left behind. Buffers are sized by prepare, which has to come before processing. The
 * plugin class at the end turns JSON settings into a clamped config and reports the metrics of the
 * last hop.
 */
#include "ReverbCompressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "DspParams.h"
#include "SignalMath.h"

using signalmath::clampf;
using signalmath::smoothstep;
using signalmath::smoothstep01;

namespace {

constexpr int N = ReverbCompressor::kFftSize;
constexpr int kBins = ReverbCompressor::kBins;
constexpr int kHop = ReverbCompressor::kHop;

float sat(float x) noexcept { return clampf(x, 0.0f, 1.0f); }

// Level in dB of a power in FFT units.
float powerDb(float p) noexcept { return 20.0f * std::log10(std::max(std::sqrt(std::max(p, 0.0f) / N), 1e-12f)); }

float dbToGain(float db) noexcept { return std::exp(db * 0.11512925464970229f); }  // 10^(db/20)

// A hold length in hops.
unsigned holdHops(float seconds, float fs) noexcept {
    // Rounds up and gives at least one hop, so a hold can't vanish at low sample rates. At 48000
    // Hz, 0.22 s is 41.25 hops and becomes 42.
    return std::max(1u, static_cast<unsigned>(std::ceil(seconds * fs / kHop)));
}

}  // namespace

// Reads no JSON despite its name: it returns a copy with the numbers clamped to their working
// ranges and the two flags reduced to 0 or 1. Later code relies on these ranges, for example to
// divide by the time constants. Clamping twice gives the same result, so callers may pass a config
// that has already been through here.
ReverbCompressorConfig ParseReverbCompressorFromJson(const ReverbCompressorConfig& in) noexcept {
    ReverbCompressorConfig c = in;
    c.maxReductionDb = clampf(c.maxReductionDb, 0.0f, 30.0f);
    c.sensitivity = clampf(c.sensitivity, 0.0f, 1.0f);
    c.absoluteFloorDb = clampf(c.absoluteFloorDb, -90.0f, -24.0f);
    c.tailMs = clampf(c.tailMs, 80.0f, 1800.0f);
    c.attackMs = clampf(c.attackMs, 1.0f, 200.0f);
    c.releaseMs = clampf(c.releaseMs, 20.0f, 2000.0f);
    c.detectorLowHz = clampf(c.detectorLowHz, 60.0f, 1000.0f);
    // Uses the already clamped low edge, so the order of these two lines matters. The band stays
    // at least 300 Hz wide: a low edge of 1000 and a high edge of 1200 give 1300.
    c.detectorHighHz = std::max(clampf(c.detectorHighHz, 1200.0f, 12000.0f), c.detectorLowHz + 300.0f);
    c.lowPreserveHz = clampf(c.lowPreserveHz, 60.0f, 500.0f);
    c.lowPreserveAmount = clampf(c.lowPreserveAmount, 0.0f, 1.0f);
    c.highDampingHz = clampf(c.highDampingHz, 1500.0f, 12000.0f);
    c.highDampingDb = clampf(c.highDampingDb, 0.0f, 18.0f);
    c.voiceProtect = clampf(c.voiceProtect, 0.0f, 1.0f);
    c.artifactSmooth = clampf(c.artifactSmooth, 0.0f, 1.0f);
    c.vadProbability = clampf(c.vadProbability, -1.0f, 1.0f);
    c.amount = clampf(c.amount, 0.0f, 1.0f);
    c.mix = clampf(c.mix, 0.0f, 1.0f);
    c.linkChannels = c.linkChannels != 0 ? 1 : 0;
    c.enable = c.enable != 0 ? 1 : 0;
    return c;
}

// Settings and sample rate must be stored before resetState, because the bin shapes and the
// published latency are computed from them. A sample rate of zero or less falls back to 48000.
void ReverbCompressor::prepare(int sampleRate, int channels, const ReverbCompressorConfig& config) {
    cfg_ = ParseReverbCompressorFromJson(config);
    fs_ = sampleRate > 0 ? static_cast<float>(sampleRate) : 48000.0f;
    (void)channels;  // both channels' buffers always exist; each block's count decides
    // Starting at the target means the first block has no fade from an old mix value.
    mix_ = mixTarget_ = cfg_.mix;
    // Coefficient of a one-pole glide that runs once per sample frame with a 10 ms time constant.
    // At 48000 Hz that is 480 frames, so each frame closes about 0.2 % of the remaining distance.
    mixSmooth_ = 1.0f - static_cast<float>(std::exp(-1.0 / (0.01 * fs_)));
    link_ = cfg_.linkChannels != 0;
    resetState();
}

// Changes settings while audio runs: nothing is allocated, and queues and estimates keep their
// contents. Only the target of the mix is set, and processInterleaved glides towards it, which
// avoids a step in level.
void ReverbCompressor::updateTunables(const ReverbCompressorConfig& config) noexcept {
    cfg_ = ParseReverbCompressorFromJson(config);
    mixTarget_ = cfg_.mix;
    link_ = cfg_.linkChannels != 0;
    computeBinShapes();
}

// Sizes the buffers and builds the tables, so it allocates, unlike clearState, which refills the
// same storage.
void ReverbCompressor::resetState() {
    window_.resize(N);
    // The root of a Hann window, used once before the forward transform and once after the
    // inverse, so the two passes multiply to a full Hann. weight_ sums those squares, and
    // pushFrameOutput divides by the sum.
    for (int n = 0; n < N; ++n) window_[n] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * signalmath::kPi * n / (N - 1))));
    bitReverse_.resize(N);
    int bits = 0;
    while ((1 << bits) < N) ++bits;
    for (int i = 0; i < N; ++i) {
        unsigned r = 0;
        // Mirrors the ten index bits, so index 1 maps to 512 and index 3 to 768.
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1u << (bits - 1 - b);
        bitReverse_[i] = r;
    }
    // Per-stage twiddle tables, stage of half-length h at offset h - 1.
    stageTwiddleRe_.assign(N, 0.0f);
    stageTwiddleIm_.assign(N, 0.0f);
    // The stages need 1 + 2 + 4 + ... + 512 = 1023 entries, which fit in N. The stage with
    // half-length 4, for instance, takes indices 3 to 6.
    for (int half = 1; half < N; half <<= 1) {
        for (int j = 0; j < half; ++j) {
            const double a = -signalmath::kPi * j / half;
            stageTwiddleRe_[half - 1 + j] = static_cast<float>(std::cos(a));
            stageTwiddleIm_[half - 1 + j] = static_cast<float>(std::sin(a));
        }
    }

    for (auto& c : ch_) {
        c.input.assign(N, 0.0f);
        c.inputWrite = 0;
        c.ola.assign(kOlaSize, 0.0f);
        c.work.assign(N, {0.0f, 0.0f});
        c.power.assign(kBins, 0.0f);
        // Energy estimates start at a tiny positive value instead of zero, which keeps the ratios
        // and logarithms built on them finite.
        c.tail.assign(kBins, 1e-12f);
        c.prevPower.assign(kBins, 1e-12f);
        c.gain.assign(kBins, 1.0f);
        // Reads stay between 512 and 768 queued samples; the dry queue holds its delay.
        c.output.reserve(2 * N);
        // The prefill makes the wet delay equal the dry one. The oldest sample of a frame is 1023
        // samples old when its hop runs and then waits behind 513 queued samples, which together
        // give 1536, the value of kLatency. Changing one prefill without the other would
        // comb-filter the mix.
        c.output.prefillZeros(kOutputPrefill);
        c.dry.reserve(kLatency + 2 * kHop);
        c.dry.prefillZeros(kLatency);
    }
    // One weight buffer serves both channels, since their frames share the window and the hop
    // timing.
    weight_.assign(kOlaSize, 0.0f);
    sharedTail_.assign(kBins, 1e-12f);
    sharedPrevPower_.assign(kBins, 1e-12f);
    sharedGain_.assign(kBins, 1.0f);
    noise_.assign(kBins, 1e-12f);
    reverb_.assign(kBins, 1e-12f);
    avgPower_.assign(kBins, 0.0f);
    binGain_.assign(kBins, 1.0f);
    packed_.assign(N, {0.0f, 0.0f});
    prevBandPower_ = 1e-12f;
    protectHold_ = onsetHold_ = 0;
    hopCounter_ = 0;

    binWeight_.assign(kBins, 0.0f);
    presence_.assign(kBins, 0.0f);
    staticVoiceBand_.assign(kBins, 0.0f);
    preserve_.assign(kBins, 1.0f);
    highDamp_.assign(kBins, 0.0f);
    emphasis_.assign(kBins, 0.0f);
    bandOf_.assign(kBins, 0);
    // Has to follow the assignments above: computeBinShapes returns without doing anything while
    // binWeight_ has the wrong size.
    computeBinShapes();

    pub_ = Published{};
    pub_.latencyMs = static_cast<float>(kLatency) * 1000.0f / fs_;
}

// Restores the starting values without allocating. The tables, bin shapes and settings stay, and
// so do the published metrics until the next hop overwrites them. The queues need their prefill
// again after clear, or the wet and dry delays would be lost.
void ReverbCompressor::clearState() noexcept {
    for (auto& c : ch_) {
        std::fill(c.input.begin(), c.input.end(), 0.0f);
        c.inputWrite = 0;
        std::fill(c.ola.begin(), c.ola.end(), 0.0f);
        std::fill(c.work.begin(), c.work.end(), std::complex<float>{0.0f, 0.0f});
        std::fill(c.power.begin(), c.power.end(), 0.0f);
        std::fill(c.tail.begin(), c.tail.end(), 1e-12f);
        std::fill(c.prevPower.begin(), c.prevPower.end(), 1e-12f);
        std::fill(c.gain.begin(), c.gain.end(), 1.0f);
        c.output.clear();
        c.output.prefillZeros(kOutputPrefill);
        c.dry.clear();
        c.dry.prefillZeros(kLatency);
    }
    std::fill(weight_.begin(), weight_.end(), 0.0f);
    std::fill(sharedTail_.begin(), sharedTail_.end(), 1e-12f);
    std::fill(sharedPrevPower_.begin(), sharedPrevPower_.end(), 1e-12f);
    std::fill(sharedGain_.begin(), sharedGain_.end(), 1.0f);
    std::fill(noise_.begin(), noise_.end(), 1e-12f);
    std::fill(reverb_.begin(), reverb_.end(), 1e-12f);
    std::fill(avgPower_.begin(), avgPower_.end(), 0.0f);
    std::fill(binGain_.begin(), binGain_.end(), 1.0f);
    std::fill(packed_.begin(), packed_.end(), std::complex<float>{0.0f, 0.0f});
    prevBandPower_ = 1e-12f;
    protectHold_ = onsetHold_ = 0;
    hopCounter_ = 0;
    // Ends a running glide, as there is no earlier audio left to fade from.
    mix_ = mixTarget_;
}

// Weight of a frequency in the band statistics: zero outside the detector edges, with a smooth
// ramp inside each. With the default 220 and 7000 Hz it rises up to 352 Hz, stays at 1 until 5250
// Hz and falls to 0 at 7000 Hz.
float ReverbCompressor::bandWeight(float f) const noexcept {
    const float lo = cfg_.detectorLowHz, hi = cfg_.detectorHighHz;
    if (f < lo || f > hi) return 0.0f;
    return sat(smoothstep(lo, 1.6f * lo, f) * (1.0f - smoothstep(0.75f * hi, hi, f)));
}

// Precomputes the factors that depend on frequency and settings alone, so that analyseBins only
// looks them up. It must run again whenever the settings change.
void ReverbCompressor::computeBinShapes() noexcept {
    if (binWeight_.size() != static_cast<size_t>(kBins)) return;
    for (int k = 0; k < kBins; ++k) {
        const float f = frequencyForBin(k);
        binWeight_[k] = bandWeight(f);
        const float s1 = smoothstep(3500.0f, 8500.0f, f);
        const float s2 = smoothstep(1800.0f, 4200.0f, f);
        const float hi = smoothstep01(sat((f - 9500.0f) / 4500.0f));
        const float m = sat((f - 2400.0f) / 2800.0f);
        const float h = sat((f - 7800.0f) / 4000.0f);
        // Ranges from 0.25 to 1: it climbs between 2400 and 5200 Hz and falls back between 7800
        // and 11800 Hz.
        presence_[k] = smoothstep01(m) * 0.75f * (1.0f - smoothstep01(h)) + 0.25f;
        const float a = 0.45f * (1.0f - s1) + 0.55f;
        const float c = (1.0f - hi) * 0.65f * s2 + 0.35f;
        // The larger of two overlapping curves, one strong at low and one at middle frequencies.
        // The first never drops below 0.55, so even the highest bins keep some voice weight.
        staticVoiceBand_[k] = std::max(a, c);

        float lp = cfg_.lowPreserveAmount;
        if (f > cfg_.lowPreserveHz) lp *= 1.0f - smoothstep(cfg_.lowPreserveHz, 2.2f * cfg_.lowPreserveHz, f);
        // A factor on the cut, not a gain. With the default amount of 0.82, bins up to 180 Hz
        // receive 18 % of the cut, rising to the full cut at 396 Hz.
        preserve_[k] = 1.0f - lp;

        // Extra depth in dB that analyseBins adds to the permitted reduction. With the defaults it
        // grows from 0 at 4200 Hz to 6 dB at 9240 Hz; the 0.45 limit keeps the end of the ramp
        // below half the sample rate.
        highDamp_[k] = f >= cfg_.highDampingHz
                           ? cfg_.highDampingDb * smoothstep(cfg_.highDampingHz, std::min(2.2f * cfg_.highDampingHz, 0.45f * fs_), f)
                           : 0.0f;
        emphasis_[k] = binWeight_[k] * 0.55f + 0.45f;
        // Groups bins for the low, mid and high averages in the metrics; it has no influence on
        // the gains.
        bandOf_[k] = f < 2.0f * cfg_.lowPreserveHz ? 0 : (f < cfg_.highDampingHz ? 1 : 2);
    }
}

void ReverbCompressor::fft(std::vector<std::complex<float>>& data, bool inverse) const noexcept {
    // Returns with the data unchanged if the size is wrong or the tables have not been built yet.
    if (data.size() != static_cast<size_t>(N) || bitReverse_.size() != static_cast<size_t>(N)) return;
    // std::complex<float> is laid out as two floats, real then imaginary.
    float* d = reinterpret_cast<float*>(data.data());
    for (int i = 0; i < N; ++i) {
        const int j = static_cast<int>(bitReverse_[i]);
        // Swapping only when i is below j handles each pair once; without the test the second
        // visit would undo the first.
        if (i < j) {
            std::swap(d[2 * i], d[2 * j]);
            std::swap(d[2 * i + 1], d[2 * j + 1]);
        }
    }
    // Length-2 butterflies need no twiddle.
    for (int i = 0; i < N; i += 2) {
        const float ar = d[2 * i], ai = d[2 * i + 1], br = d[2 * i + 2], bi = d[2 * i + 3];
        d[2 * i] = ar + br;
        d[2 * i + 1] = ai + bi;
        d[2 * i + 2] = ar - br;
        d[2 * i + 3] = ai - bi;
    }
    // The inverse uses the conjugate twiddles, so flipping the sign of the sine table is enough
    // and one set of tables serves both directions.
    const float sign = inverse ? -1.0f : 1.0f;
    for (int half = 2; half < N; half <<= 1) {
        // This stage's twiddles, exp(-2 pi i j / (2 half)) for j < half, stored one after the other.
        const float* twr = &stageTwiddleRe_[half - 1];
        const float* twi = &stageTwiddleIm_[half - 1];
        for (int i = 0; i < N; i += 2 * half) {
            float* a = d + 2 * i;
            float* b = d + 2 * (i + half);
            for (int j = 0; j < half; ++j) {
                const float wr = twr[j], wi = sign * twi[j];
                const float br = b[2 * j] * wr - b[2 * j + 1] * wi;
                const float bi = b[2 * j] * wi + b[2 * j + 1] * wr;
                const float ar = a[2 * j], ai = a[2 * j + 1];
                a[2 * j] = ar + br;
                a[2 * j + 1] = ai + bi;
                b[2 * j] = ar - br;
                b[2 * j + 1] = ai - bi;
            }
        }
    }
    if (inverse) {
        const float scale = 1.0f / static_cast<float>(N);
        for (int i = 0; i < 2 * N; ++i) d[i] *= scale;
    }
}

// Works in place. The hop counter lives across calls, so blocks may have any length and a hop can
// begin in one block and finish in another. A disabled processor returns at once and leaves the
// audio and its own state as they were.
void ReverbCompressor::processInterleaved(float* buf, unsigned frames, unsigned channels) noexcept {
    if (channels == 0 || frames == 0 || buf == nullptr || cfg_.enable == 0) return;
    // With no reduction allowed the block passes untouched and undelayed, but the queues and the
    // analysis keep running: when reduction is allowed again, both paths carry on from the recent
    // audio instead of replaying what they held when the pass-through began.
    const bool passThrough = cfg_.maxReductionDb <= 0.0f;
    const unsigned nproc = std::min(channels, 2u);
    for (unsigned f = 0; f < frames; ++f) {
        float* frame = buf + static_cast<size_t>(f) * channels;
        // Advanced once per frame, outside the channel loop, so both channels are mixed with the
        // same value.
        mix_ += (mixTarget_ - mix_) * mixSmooth_;
        for (unsigned c = 0; c < nproc; ++c) {
            Channel& st = ch_[c];
            st.dry.push(frame[c]);
            st.input[st.inputWrite] = frame[c];
            st.inputWrite = (st.inputWrite + 1) % N;
        }
        // Runs before the reads of this frame, so the 256 new samples are queued before the output
        // falls below its 512-sample reserve. pushFrameOutput needs the overlap-add that
        // processFrame has just finished.
        if (++hopCounter_ >= static_cast<unsigned>(kHop)) {
            processFrame(nproc);
            pushFrameOutput(nproc);
            hopCounter_ = 0;
        }
        // Both queues are popped even in pass-through, so that pushes and pops stay balanced and
        // the two paths stay aligned.
        for (unsigned c = 0; c < nproc; ++c) {
            const float w = ch_[c].output.pop();
            const float d = ch_[c].dry.pop();
            if (!passThrough) frame[c] = d + (w - d) * mix_;
        }
    }
}

// Runs one hop in a fixed order: spectra, band statistics from the estimates of the previous hop,
// decisions for the whole frame, bin gains, synthesis. The statistics must come first, because
// analyseBins overwrites the noise, reverb and tail estimates they read.
void ReverbCompressor::processFrame(unsigned nch) noexcept {
    const ReverbCompressorConfig& c = cfg_;
    const float s = c.sensitivity;
    const float vp = c.voiceProtect;
    // 256000 is the hop of 256 samples times 1000 ms, so the result is the decay over one hop. At
    // 48000 Hz a tail of 900 ms keeps about 0.994 per hop, and an attack of 18 ms about 0.744.
    const float tc = static_cast<float>(std::exp(-256000.0 / (c.tailMs * fs_)));
    const float aAtt = static_cast<float>(std::exp(-256000.0 / (c.attackMs * fs_)));
    const float aRel = static_cast<float>(std::exp(-256000.0 / (c.releaseMs * fs_)));
    const float aFast = static_cast<float>(std::exp(-256000.0 / (35.0 * fs_)));
    // Converts the floor from dB to power in FFT units, the reverse of powerDb, so it can be
    // compared with bin powers directly.
    const float F = std::pow(10.0f, c.absoluteFloorDb / 10.0f) * N;
    // A negative probability, which is the default, means no voice detector is supplied and counts
    // as no evidence of voice.
    const float vad = c.vadProbability < 0.0f ? 0.0f : sat(c.vadProbability);

    // Analysis.
    forwardTransforms(nch);
    for (unsigned ci = 0; ci < nch; ++ci) {
        Channel& st = ch_[ci];
        for (int k = 0; k < kBins; ++k) {
            const float re = st.work[k].real(), im = st.work[k].imag();
            st.power[k] = re * re + im * im;
        }
    }
    const float invCh = 1.0f / static_cast<float>(nch);
    for (int k = 0; k < kBins; ++k) {
        float sum = 0.0f;
        for (unsigned ci = 0; ci < nch; ++ci) sum += ch_[ci].power[k];
        avgPower_[k] = sum * invCh;
        // Keeps the noise estimate at or above a quarter of the floor, about 6 dB below it, so
        // digital silence can't pull it down to nothing.
        noise_[k] = std::max(noise_[k], 0.25f * F);
    }

    const std::vector<float>& tailForBand = link_ ? sharedTail_ : ch_[0].tail;
    double wSum = 0, pSum = 0, tSum = 0, nSum = 0, rSum = 0;
    for (int k = 0; k < kBins; ++k) {
        const double b = binWeight_[k];
        wSum += b;
        pSum += b * avgPower_[k];
        tSum += b * tailForBand[k];
        nSum += b * noise_[k];
        rSum += b * reverb_[k] * tc;
    }
    float Pb = 0, Tb = 0, Nb = 0, Rb = 0;
    // The weights can add up to zero when no bin falls inside the detector band; the averages then
    // stay at 0 and the later floors take over.
    if (wSum > 1e-6) {
        Pb = static_cast<float>(pSum / wSum);
        Tb = static_cast<float>(tSum / wSum);
        Nb = static_cast<float>(nSum / wSum);
        Rb = static_cast<float>(rSum / wSum);
    }
    // Takes the stronger of the two late-energy estimates, less part of the noise. Sensitivity
    // scales the reverb estimate from 0.85 up to 1.2.
    const float room = std::max(std::max((0.35f * s + 0.85f) * Rb, Tb) - 0.45f * Nb, 1e-12f);
    const float direct = std::max(Pb - 0.35f * Nb, 1e-12f);
    const float directDb = powerDb(direct);
    const float roomDb = powerDb(room);
    const float noiseDb = powerDb(Nb);
    const float onsetDb = 10.0f * std::log10((Pb + 1e-12f) / (prevBandPower_ + 1e-12f));

    const float lc = smoothstep(F, 16.0f * F, direct);
    // A band rise of 0.9 dB or less since the previous hop is no onset, and 7 dB is a full one.
    // Multiplying by lc discards jumps that happen near the noise floor.
    const float oc = smoothstep01(sat((onsetDb - 0.9f) / 6.1f)) * lc;
    // Direct level against room level: 3 dB under gives 0, 6 dB over gives 1.
    const float dr = sat((directDb - roomDb + 3.0f) / 9.0f);
    const float ve = roomDb > c.absoluteFloorDb + 6.0f ? smoothstep01(dr) * lc : 0.0f;

    const float q0 = std::max(0.75f * ve, oc);
    // q1 includes the voice probability and q0 does not. The pair is carried on as O1, which
    // limits the cut, and O0, which steers the score and the learning.
    const float q1 = std::max({0.75f * ve, 0.65f * vad, oc});
    const unsigned protectLen = holdHops(0.22f, fs_);
    if (q1 > 0.25f) protectHold_ = protectLen;
    if (q0 > 0.2f) onsetHold_ = holdHops(0.3f, fs_);
    // Read before the countdown, so the hop that triggers a hold sees its full length.
    const unsigned hp = protectHold_, ho = onsetHold_;
    if (protectHold_ > 0) --protectHold_;
    if (onsetHold_ > 0) --onsetHold_;

    const float excess = roomDb - std::max(noiseDb - 9.0f, c.absoluteFloorDb);
    // The room level must stand this far above the noise or the floor for full confidence: 18 dB
    // at sensitivity 0, 6 dB at 1 and 11.4 dB at the default of 0.55.
    const float span = 18.0f - 12.0f * s;
    const float tcConf = span <= 0.0f ? (excess >= 0.0f ? 1.0f : 0.0f) : smoothstep01(sat(excess / span));
    const float lv = smoothstep(c.absoluteFloorDb + 16.0f, c.absoluteFloorDb + 32.0f, directDb);

    // Protection fades out linearly over the hold instead of ending abruptly.
    const float hf = sat(static_cast<float>(hp) / static_cast<float>(protectLen));
    const float O0 = sat(vp * std::max(0.55f * hf, q0));
    const float O1 = sat(vp * std::max(0.8f * hf, q1));

    const float gate = lc * tcConf * ((1.0f - O0) * 0.55f + 0.45f);
    // Between 1 and 13: the cut grows most when a tail is certain and the direct sound is weak, as
    // after the end of a word.
    const float boost = 12.0f * tcConf * (1.0f - lv) + 1.0f;
    const float learn = sat(std::max({0.35f * ve, 0.15f * vad, oc})) * 0.92f + 0.08f;
    const float noiseWeight = smoothstep01(sat((58.0f + noiseDb) / 20.0f)) * 0.35f + 1.0f;
    // Faster noise tracking needs a hop with neither protected voice nor an onset.
    const bool learningAllowed = O0 < 0.2f && oc < 0.12f;

    // The values are matched by position, and nearly all are floats, so a changed order in
    // FrameFactors would compile and silently swap them.
    const FrameFactors ff{s, vp, tc, aAtt, aRel, aFast, F, vad, O0, O1, oc, tcConf, gate, boost, learn, noiseWeight, learningAllowed, ho};

    BinStats stats;
    if (link_) {
        // Linked channels are judged once, on their averaged power, and share one gain per bin:
        // judged one after the other, the second would compare its power with the first one's
        // of the same hop instead of its own previous hop, and never see a decay.
        analyseBins(avgPower_.data(), sharedTail_, sharedPrevPower_, sharedGain_, ff, stats);
        for (unsigned ci = 0; ci < nch; ++ci) applyBinGains(ch_[ci].work);
    } else {
        for (unsigned ci = 0; ci < nch; ++ci) {
            Channel& st = ch_[ci];
            analyseBins(st.power.data(), st.tail, st.prevPower, st.gain, ff, stats);
            // Must follow its own analyseBins call directly, because the next channel overwrites
            // the shared binGain_.
            applyBinGains(st.work);
        }
    }

    // Synthesis.
    inverseTransforms(nch);
    // Added once per hop and not per channel, in step with the overlap-add, so that the division
    // in pushFrameOutput matches.
    for (int n = 0; n < N; ++n) weight_[n] += window_[n] * window_[n];
    prevBandPower_ = Pb;

    pub_.gainReductionDb = stats.maxReduction;
    pub_.tailConfidence = stats.maxScore;
    pub_.directDb = directDb;
    pub_.roomDb = roomDb;
    pub_.tailScoreDb = excess;
    pub_.levelConfidence = stats.maxBl;
    pub_.voiceProtect = stats.maxPr1;
    pub_.onsetConfidence = oc;
    pub_.learningGate = stats.maxLw;
    pub_.targetReductionDb = stats.maxTarget;
    auto average = [&](int band) { return stats.bandCount[band] ? stats.bandSum[band] / static_cast<float>(stats.bandCount[band]) : 0.0f; };
    pub_.lowReductionDb = average(0);
    pub_.midReductionDb = average(1);
    pub_.highReductionDb = average(2);
    pub_.noiseFloorDb = noiseDb;
    pub_.residualTailConfidence = stats.maxDe;
}

// Two real channels share one complex transform: channel 0 in the real part, channel 1 in the
// imaginary part; their spectra are separated by conjugate symmetry.
void ReverbCompressor::forwardTransforms(unsigned nch) noexcept {
    Channel& a = ch_[0];
    if (nch < 2) {
        // inputWrite points at the oldest sample, so reading from there gives the frame in time
        // order. The modulo wraps around the ring.
        for (int n = 0; n < N; ++n) a.work[n] = {a.input[(a.inputWrite + n) % N] * window_[n], 0.0f};
        fft(a.work, false);
        return;
    }
    Channel& b = ch_[1];
    for (int n = 0; n < N; ++n) packed_[n] = {a.input[(a.inputWrite + n) % N] * window_[n], b.input[(b.inputWrite + n) % N] * window_[n]};
    fft(packed_, false);
    for (int k = 0; k < N; ++k) {
        const std::complex<float> z = packed_[k];
        // The outer modulo pairs bin 0 with itself; without it the index would be N, one past the
        // end.
        const std::complex<float> zc = std::conj(packed_[(N - k) % N]);
        a.work[k] = 0.5f * (z + zc);
        const std::complex<float> diff = z - zc;  // 2 i X1
        // Divides by 2i: a difference of 2i yields 1.
        b.work[k] = {0.5f * diff.imag(), -0.5f * diff.real()};
    }
}

// Packing two channels works only because applyBinGains has restored the conjugate symmetry. Each
// channel then comes back as a real signal, one in the real part and one in the imaginary part,
// with no leakage between them.
void ReverbCompressor::inverseTransforms(unsigned nch) noexcept {
    Channel& a = ch_[0];
    if (nch < 2) {
        fft(a.work, true);
        for (int n = 0; n < N; ++n) a.ola[n] += a.work[n].real() * window_[n];
        return;
    }
    Channel& b = ch_[1];
    for (int k = 0; k < N; ++k) {
        const std::complex<float> x0 = a.work[k], x1 = b.work[k];
        packed_[k] = {x0.real() - x1.imag(), x0.imag() + x1.real()};  // X0 + i X1
    }
    fft(packed_, true);
    for (int n = 0; n < N; ++n) {
        a.ola[n] += packed_[n].real() * window_[n];
        b.ola[n] += packed_[n].imag() * window_[n];
    }
}

// Judges each bin in three steps: how far the expected tail explains its energy, how much cut that
// earns under voice protection, and how the estimates move on. The old noise, tail, reverb and
// previous power are read before they are replaced, so the updates have to stay at the end of the
// loop.
void ReverbCompressor::analyseBins(const float* power, std::vector<float>& tail, std::vector<float>& prevPower,
                                   std::vector<float>& gain, const FrameFactors& ff, BinStats& stats) noexcept {
    // Everything the loop reads is copied to locals and the arrays are reached through
    // unaliased pointers, so the per-bin stores do not force reloads.
    const float s = ff.s, vp = ff.vp, tc = ff.tc, F = ff.F, vad = ff.vad, oc = ff.oc;
    const float O0 = ff.O0, O1 = ff.O1, tcConf = ff.tcConf, gate = ff.gate, boost = ff.boost, learn = ff.learn;
    const float noiseWeight = ff.noiseWeight;
    const bool learningAllowed = ff.learningAllowed;
    const bool onsetHold = ff.onsetHold != 0;
    const float aAtt = ff.aAtt, aFast = ff.aFast, aRel = ff.aRel;
    const float maxReduction = cfg_.maxReductionDb, amount = cfg_.amount, smooth = cfg_.artifactSmooth;
    const float rcEdge = std::max(0.34f - 0.24f * s, 0.045f);
    const float scoreShape = 1.05f * s + 0.75f;
    // The cut in dB still permitted on fully protected bins: 0.65 at full voice protection, 1.7 at
    // none.
    const float protectCutFloor = (1.0f - vp) * 1.05f + 0.65f;
    const float rr = 0.075f * s + 0.045f;
    const float reverbScale = (0.35f * s + 0.85f) * tc;
    const float decayWeight = 0.24f * s + 0.12f;
    const float growWeight = (0.38f * s + 0.18f) * rr;
    const float tailKeep = 1.0f - 0.38f * vad, reverbKeep = 1.0f - 0.3f * vad;

    float* __restrict T = tail.data();
    float* __restrict P = prevPower.data();
    float* __restrict G = gain.data();
    float* __restrict noise = noise_.data();
    float* __restrict reverb = reverb_.data();
    float* __restrict gains = binGain_.data();
    const float* __restrict presence = presence_.data();
    const float* __restrict voiceBand = staticVoiceBand_.data();
    const float* __restrict preserve = preserve_.data();
    const float* __restrict highDamp = highDamp_.data();
    const float* __restrict emphasis = emphasis_.data();
    const unsigned char* __restrict bandOf = bandOf_.data();

    // Starts from the statistics passed in, so unlinked channels accumulate into one result.
    BinStats acc = stats;
    for (int k = 0; k < kBins; ++k) {
        const float e = power[k];
        const float Nk = noise[k];
        const float prev = P[k];
        // The tail energy expected in this hop: the stronger of the reverb and tail estimates,
        // both already decayed by one hop.
        const float x = std::max(reverbScale * reverb[k], T[k] * tc);
        const float u0 = std::max(e - 0.35f * Nk, 0.0f);
        const float u1 = std::max(x - 0.45f * Nk, 0.0f);

        const float bl = smoothstep(0.25f * F, 16.0f * F, u0);
        // Relative rise over the previous hop; 1 means the power doubled, and a fall counts as 0.
        const float r = std::max((e - prev) / (prev + 1e-9f), 0.0f);
        const float z = smoothstep01((r - 0.04f) / 0.91f) * vp;
        const float pr1 = std::max(z, O1);
        const float pr0 = std::max(z, O0);

        // Direct-to-reverb score from dB(e) - dB(x), each level floored as powerDb does; the
        // logarithm only where the score is not already saturated (3 dB over, 9 dB under).
        const float eLevel = std::max(e / N, 1e-24f), xLevel = std::max(x / N, 1e-24f);
        float d = 1.0f;
        if (eLevel <= 0.12589254f * xLevel) {
            d = 0.0f;
        } else if (eLevel < 1.9952623f * xLevel) {
            d = sat((10.0f * std::log10(eLevel / xLevel) + 9.0f) / 12.0f);
        }
        const float vb = sat(std::max(presence[k] * noiseWeight, voiceBand[k]));
        const float hd = highDamp[k];
        const float be = emphasis[k];
        // Share of expected tail in the sum of both energies: 1 of tail against 3 of measured
        // energy gives 0.25. The small constant avoids dividing zero by zero.
        const float rs = sat(u1 / (u0 + u1 + 1e-12f));
        const float rc = smoothstep(0.008f, rcEdge, rs);

        // Decay score: 0 unless the bin fell by more than 0.5 dB since the previous hop.
        float ds = 0.0f;
        if (prev + 1e-12f > 1.1220185f * (e + 1e-12f)) ds = sat((10.0f * std::log10((prev + 1e-12f) / (e + 1e-12f)) - 0.5f) / 8.5f);
        const float notOnset = 1.0f - smoothstep01((r - 0.18f) / 1.42f);

        const float vl = smoothstep01(d) * vp * bl;
        // pt later limits the depth of the cut, while pa weakens the score and can stop the reverb
        // update. They differ in whether the voice probability counts.
        const float pt = sat(std::max(vb * vl, pr1));
        const float pa = sat(std::max(vb * vl, pr0));
        const float keep = (1.0f - pa) * 0.9f + 0.1f;

        // A product, so a single missing condition, such as no fall in level or an onset, removes
        // the decay evidence entirely.
        const float de = (0.55f * be + 0.45f) * tcConf * bl * smoothstep01(ds) * notOnset * keep;
        const float score = decayWeight * de + (0.55f * notOnset + 0.45f) * rc * gate * bl * keep;

        const float t = smoothstep01((pt - 0.3f) / 0.6f);
        const float depth = maxReduction + hd;
        // Slides from the full depth to the small protected limit as pt goes from 0.3 to 0.9. With
        // the default voice protection of 0.84 that limit is about 0.82 dB.
        const float maxCut = (1.0f - t) * depth + protectCutFloor * t;
        const float cut = std::min(maxCut, preserve[k] * depth * score * be * ((1.0f - pt) * 0.78f + 0.22f) * scoreShape * boost * amount);
        const float gt = cut > 0.0f ? dbToGain(-cut) : 1.0f;

        // A falling gain uses the attack time. A rising one uses the release time, or 35 ms if the
        // bin is protected, so that speech recovers quickly after a tail.
        const float a = G[k] > gt ? aAtt : (pr1 > 0.35f ? aFast : aRel);
        G[k] = a * G[k] + (1.0f - a) * gt;
        const float gu = smooth * G[k] + (1.0f - smooth) * gt;

        // Gives voiced bins back up to 1.5 dB of their cut.
        const float lift = std::min(0.45f * vl * cut * vb, 1.5f);
        const float lifted = lift > 0.0f ? gu * dbToGain(lift) : gu;
        // The smoothed gain lags behind, but the limit applies at once. If a bin sits at -9 dB
        // when voice sets in and maxCut drops to 0.82 dB, the gain rises to at least -0.82 dB in
        // this same hop. It never exceeds 1.
        const float g = lifted >= 1.0f ? 1.0f : std::min(std::max(lifted, dbToGain(-maxCut)), 1.0f);
        gains[k] = g;

        const float applied = g < 1.0f ? -20.0f * std::log10(std::max(g, 1e-6f)) : 0.0f;
        acc.bandSum[bandOf[k]] += applied;
        ++acc.bandCount[bandOf[k]];

        float n = Nk;
        // Noise follows a drop much faster than a rise. The upward target is capped at 8n + F, so
        // a loud sound can't drag it far: at n = F/4 the cap is 12n, and one hop adds at most
        // 0.385 %.
        if (e < n) {
            n += (e - n) * ((learningAllowed && r < 0.2f) ? 0.03f : 0.003f);
        } else {
            n = 0.99965f * n + 0.00035f * std::min(8.0f * n + F, e);
        }
        noise[k] = n;

        const float lw = sat((0.75f * be + 0.25f) * learn);
        bool updateReverb = true;
        if (!onsetHold) {
            const float v = std::max(e - 0.3f * n, 0.0f);
            // The maximum lets the tail jump up at once but fall no faster than its decay. During
            // an onset hold it only decays, so direct sound is not learned as tail.
            T[k] = std::max({tailKeep * (1.0f - 0.68f * vl) * lw * v, score * v * 0.18f, T[k] * tc});
        } else {
            T[k] *= tc;
            updateReverb = pa < 0.22f && oc < 0.18f;
        }
        const float decayed = reverb[k] * tc;
        if (updateReverb) {
            const float ex = std::max(e - 0.4f * n, 0.0f);
            // Growth is blended in slowly and weighted by the decay evidence, so steady or rising
            // energy adds nothing. The result never falls below the plain decay.
            reverb[k] = std::max((1.0f - rr) * decayed + growWeight * ex * de * (1.0f - 0.55f * vl) * reverbKeep, decayed);
        } else {
            reverb[k] = decayed;
        }
        P[k] = e;

        acc.maxReduction = std::max(acc.maxReduction, applied);
        acc.maxScore = std::max(acc.maxScore, score);
        acc.maxBl = std::max(acc.maxBl, bl);
        acc.maxPr1 = std::max(acc.maxPr1, pr1);
        acc.maxLw = std::max(acc.maxLw, lw);
        acc.maxTarget = std::max(acc.maxTarget, cut);
        acc.maxDe = std::max(acc.maxDe, de);
    }
    stats = acc;
}

// Scales bins 0 to 512 and rebuilds the upper half as their conjugate mirror, which keeps the
// inverse transform real. Bins 0 and 512 have no partner, hence the loop bounds.
void ReverbCompressor::applyBinGains(std::vector<std::complex<float>>& work) const noexcept {
    for (int k = 0; k < kBins; ++k) work[k] *= binGain_[k];
    for (int k = 1; k < N / 2; ++k) work[N - k] = std::conj(work[k]);
}

// Emits the first 256 samples of the overlap-add, which no later frame will reach, then moves the
// rest to the front and zeroes the space behind it.
void ReverbCompressor::pushFrameOutput(unsigned nch) noexcept {
    for (int n = 0; n < kHop; ++n) {
        // Dividing by the summed squared windows restores unit gain. The very first sample after a
        // reset has weight 0 and is divided by 1 instead.
        const float w = weight_[n] <= 1e-6f ? 1.0f : weight_[n];
        for (unsigned ci = 0; ci < nch; ++ci) ch_[ci].output.push(ch_[ci].ola[n] / w);
    }
    const size_t keep = kOlaSize - kHop;
    for (unsigned ci = 0; ci < nch; ++ci) {
        float* ola = ch_[ci].ola.data();
        // Source and destination overlap, which memmove permits and memcpy does not.
        std::memmove(ola, ola + kHop, keep * sizeof(float));
        std::fill(ola + keep, ola + kOlaSize, 0.0f);
    }
    std::memmove(weight_.data(), weight_.data() + kHop, keep * sizeof(float));
    std::fill(weight_.begin() + static_cast<std::ptrdiff_t>(keep), weight_.end(), 0.0f);
}

// ---- wrapper ----

namespace {

// A number or numeric text that is NaN or infinite: such a value counts as absent.
bool isNonFiniteNumber(const nlohmann::json& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        // Text with no leading number, such as "abc", isn't reported here; "nan" and "1e999" are.
        return end != text.c_str() && !std::isfinite(d);
    }
    return false;
}

}  // namespace

ReverbCompressorPlugin::ReverbCompressorPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    compressor_.prepare(sampleRate, channels, configFrom(params));
}

// Each key falls back to the default of the config struct, and the finished config is clamped
// before it is returned.
ReverbCompressorConfig ReverbCompressorPlugin::configFrom(const nlohmann::json& p) {
    const ReverbCompressorConfig d;
    ReverbCompressorConfig c;
    c.maxReductionDb = GetFloat(p, "max_reduction_db", d.maxReductionDb);
    c.sensitivity = GetFloat(p, "sensitivity", d.sensitivity);
    c.absoluteFloorDb = GetFloat(p, "absolute_floor_db", d.absoluteFloorDb);
    c.tailMs = GetFloat(p, "tail_ms", d.tailMs);
    c.attackMs = GetFloat(p, "attack_ms", d.attackMs);
    c.releaseMs = GetFloat(p, "release_ms", d.releaseMs);
    c.detectorLowHz = GetFloat(p, "detector_low_hz", d.detectorLowHz);
    c.detectorHighHz = GetFloat(p, "detector_high_hz", d.detectorHighHz);
    c.lowPreserveHz = GetFloat(p, "low_preserve_hz", d.lowPreserveHz);
    c.lowPreserveAmount = GetFloat(p, "low_preserve_amount", d.lowPreserveAmount);
    c.highDampingHz = GetFloat(p, "high_damping_hz", d.highDampingHz);
    c.highDampingDb = GetFloat(p, "high_damping_db", d.highDampingDb);
    c.voiceProtect = GetFloat(p, "voice_protect", d.voiceProtect);
    c.artifactSmooth = GetFloat(p, "artifact_smooth", d.artifactSmooth);
    c.vadProbability = GetFloat(p, "vad_probability", d.vadProbability);
    c.amount = GetFloat(p, "amount", d.amount);
    if (p.is_object()) {
        const auto it = p.find("reduction");
        if (it != p.end() && !isNonFiniteNumber(*it)) {
            const float percent = GetFloat(p, "reduction", 100.0f);
            // Replaces any "amount" read above. The exponent strengthens middle settings: 50
            // percent becomes about 0.61, while 0 and 100 stay at 0 and 1.
            c.amount = std::pow(clampf(percent / 100.0f, 0.0f, 1.0f), 0.72f);
        }
    }
    c.mix = GetFloat(p, "mix", d.mix);
    c.linkChannels = GetBoolInt(p, "link_channels", d.linkChannels);
    c.enable = GetBoolInt(p, "enable", d.enable);
    return ParseReverbCompressorFromJson(c);
}

void ReverbCompressorPlugin::process(float* interleaved, unsigned frames, unsigned channels) noexcept {
    compressor_.processInterleaved(interleaved, frames, channels);
}

// Copies the values stored by the last hop; before the first hop they are the initial ones, with
// only the latency filled in.
nlohmann::json ReverbCompressorPlugin::metrics() const {
    const auto& p = compressor_.published();
    return {{"gain_reduction_db", p.gainReductionDb},
            {"tail_confidence", p.tailConfidence},
            {"direct_db", p.directDb},
            {"room_db", p.roomDb},
            {"tail_score_db", p.tailScoreDb},
            {"level_confidence", p.levelConfidence},
            {"voice_protect", p.voiceProtect},
            {"onset_confidence", p.onsetConfidence},
            {"learning_gate", p.learningGate},
            {"target_reduction_db", p.targetReductionDb},
            {"low_reduction_db", p.lowReductionDb},
            {"mid_reduction_db", p.midReductionDb},
            {"high_reduction_db", p.highReductionDb},
            {"latency_ms", p.latencyMs},
            {"noise_floor_db", p.noiseFloorDb},
            {"residual_tail_confidence", p.residualTailConfidence}};
}

// Reads the JSON and builds the settings object ahead of time, which leaves applyUpdate with just
// the numbers to take over.
std::unique_ptr<PluginProcessor::PreparedUpdate> ReverbCompressorPlugin::prepareUpdate(const nlohmann::json& params) const {
    return prepareSettings(configFrom(params));
}

void ReverbCompressorPlugin::applyUpdate(const PreparedUpdate& update) noexcept {
    // The update must come from prepareUpdate of this class, as its content is read as a
    // ReverbCompressorConfig.
    compressor_.updateTunables(preparedSettings<ReverbCompressorConfig>(update));
}

// Calls clearState and not the compressor's own resetState, which allocates and so doesn't fit a
// noexcept call.
void ReverbCompressorPlugin::resetState() noexcept { compressor_.clearState(); }

std::unique_ptr<PluginProcessor> MakeReverbCompressorPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<ReverbCompressorPlugin>(params, sampleRate, channels);
}
