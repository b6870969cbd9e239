/*
 * Adds an artificial room tail to interleaved audio in place. Each block folds the first two
 * channels to mono, sends that through a pre-delay and two allpass diffusers into eight
 * cross-coupled delay lines, then filters and widens two taps and adds them to the input. prepare
 * has to run first: it alone sizes the buffers, and applyTunables derives its values from those
 * sizes. Later updates change coefficients and gain targets while the delay contents carry on. The
 * plugin class at the end turns JSON into a clamped config and forwards its calls to the reverb.
 */
#include "IrReverb.h"

#include <algorithm>
#include <cmath>

#include "DspParams.h"
#include "SignalMath.h"

using signalmath::clampf;

namespace {

// Unequal lengths spread the echoes out; equal ones would make the lines repeat together as one
// audible pitch. At 48 kHz they run from 1128 to 2933 samples.
constexpr float kLineMs[IrReverb::kLines] = {23.5f, 27.7f, 31.9f, 36.7f, 41.3f, 46.9f, 53.3f, 61.1f};
constexpr float kDiffuserMs[2] = {4.7f, 8.3f};
constexpr float kTwoPi = static_cast<float>(2.0 * signalmath::kPi);
// 1/sqrt(8) makes the 8-point Hadamard transform energy-preserving, so the decay is set by the
// line gains and the damping, not by the mixing.
constexpr float kInvSqrt8 = 0.35355339059327373f;

// Step size a of the smoother y += (x - y) * a with its corner at f. The corner is held between 10
// Hz and 0.45 of the rate; 160 Hz at 48 kHz gives 1 - exp(-0.0209), about 0.0207.
float onePoleCoeff(float f, float fs) noexcept {
    const double fc = std::min(std::max(static_cast<double>(f), 10.0), 0.45 * fs);
    return static_cast<float>(1.0 - std::exp(-2.0 * signalmath::kPi * fc / std::max(static_cast<double>(fs), 1000.0)));
}

// Rounds to the nearest sample: 4.7 ms at 48 kHz is 225.6, so 226. The argument must not be
// negative, since the result is unsigned.
unsigned msToSamples(float ms, float fs) noexcept { return static_cast<unsigned>(std::floor(fs * ms / 1000.0 + 0.5)); }

// Position `back` samples before `pos` in a ring of `len` (back <= len); no division per sample.
unsigned ringBack(unsigned pos, unsigned back, unsigned len) noexcept { return pos >= back ? pos - back : pos + len - back; }

// Wraps by comparison, so pos must already be below len.
unsigned ringNext(unsigned pos, unsigned len) noexcept { return pos + 1 == len ? 0 : pos + 1; }

// Keeps a runaway or broken value from entering a feedback memory.
float guard(float x) noexcept { return std::isfinite(x) ? clampf(x, -8.0f, 8.0f) : 0.0f; }

}  // namespace

// Takes a filled struct, not JSON, and returns a copy with each field forced into its working
// range. The buffer sizes in prepare and the stability of the feedback loop rely on these limits.
IrReverbConfig ParseIrReverbFromJson(const IrReverbConfig& in) noexcept {
    IrReverbConfig c = in;
    c.mix = clampf(c.mix, 0.0f, 1.0f);
    c.tailMs = clampf(c.tailMs, 10.0f, 1200.0f);
    c.preDelayMs = clampf(c.preDelayMs, 0.0f, 60.0f);
    c.decay = clampf(c.decay, 0.05f, 0.98f);
    c.damping = clampf(c.damping, 0.0f, 1.0f);
    c.density = clampf(c.density, 8.0f, 512.0f);
    c.width = clampf(c.width, 0.0f, 1.0f);
    // The high cut keeps 400 Hz above the low cut as given, before the low cut is clamped.
    c.highCutHz = std::max(clampf(c.highCutHz, 1200.0f, 18000.0f), c.lowCutHz + 400.0f);
    // Has to follow the high cut, which reads the unclamped value. A low cut of 2000 with a high
    // cut of 1500 ends as 800 and 2400.
    c.lowCutHz = clampf(c.lowCutHz, 20.0f, 800.0f);
    c.outputTrimDb = clampf(c.outputTrimDb, -18.0f, 6.0f);
    c.enable = c.enable != 0 ? 1 : 0;
    return c;
}

void IrReverb::prepare(int sampleRate, int channels, const IrReverbConfig& config) {
    fs_ = static_cast<float>(std::max(sampleRate, 8000));
    channels_ = channels < 1 ? 2 : std::min(channels, 8);
    const IrReverbConfig c = ParseIrReverbFromJson(config);

    // Room for the longest pre-delay the clamp permits, 60 ms, plus four spare samples: 2884 at 48
    // kHz. A later update can therefore lengthen the pre-delay without allocating.
    preDelay_.assign(static_cast<size_t>(std::ceil(fs_ * 60.0 / 1000.0)) + 4, 0.0f);
    preWrite_ = 0;
    for (int i = 0; i < 2; ++i) {
        unsigned len = msToSamples(kDiffuserMs[i], fs_);
        if (len < 3) len = 2;
        diffusers_[i].buf.assign(len, 0.0f);
        diffusers_[i].index = 0;
    }
    // Whole samples of modulation swing, 9 at 48 kHz, where the exact depth is 9.6.
    const unsigned modSamples = static_cast<unsigned>(std::floor(fs_ * 0.2 / 1000.0));
    for (int i = 0; i < kLines; ++i) {
        Line& l = lines_[i];
        l.delay = std::max(msToSamples(kLineMs[i], fs_), 8u);
        // The spare 8 samples cover the fractional part of the swing and the second interpolation
        // point. At 48 kHz the first line holds 9 + 1128 + 8 = 1145 samples, while the furthest
        // read goes back 1138.
        l.buf.assign(modSamples + l.delay + 8, 0.0f);
        l.write = 0;
        l.damp = 0.0f;
    }
    modDepth_ = fs_ * 0.2f / 1000.0f;
    phase1_ = 0.0f;
    // A quarter turn ahead of phase1_, and at a different speed (0.47 Hz against 0.31 Hz), so the
    // two modulated lines don't move in step.
    phase2_ = kTwoPi / 4.0f;
    phaseStep1_ = kTwoPi * 0.31f / fs_;
    phaseStep2_ = kTwoPi * 0.47f / fs_;
    std::fill(std::begin(lowCutMem_), std::end(lowCutMem_), 0.0f);
    std::fill(std::begin(highCutMem_), std::end(highCutMem_), 0.0f);
    // Per-sample step of a 10 ms exponential glide for mix and trim.
    glide_ = 1.0f - static_cast<float>(std::exp(-1.0 / (0.01 * fs_)));

    // Must come after the buffers and line delays are set: it reads preDelay_.size() and each
    // line's delay.
    applyTunables(c);
    // Start at the targets, so a fresh reverb doesn't fade in from earlier gains.
    mix_ = c.mix;
    trim_ = trimTarget_;
    wetPeakDb_ = -120.0f;
}

// Derives the running coefficients from an already clamped config. It leaves mix_ and trim_ alone,
// so these two glide to their new targets, while the other values take effect with the next block.
// Nothing here allocates.
void IrReverb::applyTunables(const IrReverbConfig& c) noexcept {
    cfg_ = c;
    trimTarget_ = signalmath::dbToLin(c.outputTrimDb);
    preDelaySamples_ = std::min(static_cast<unsigned>(preDelay_.size()) - 1u, msToSamples(c.preDelayMs, fs_));
    dampCoeff_ = 0.6f * c.damping;
    // Density 8 gives an allpass gain of 0.42, and 100 or more gives 0.72. Staying below 1 keeps
    // the diffusers stable.
    diffusion_ = 0.42f + 0.3f * clampf((c.density - 8.0f) / 92.0f, 0.0f, 1.0f);
    lowCutCoeff_ = onePoleCoeff(c.lowCutHz, fs_);
    highCutCoeff_ = onePoleCoeff(c.highCutHz, fs_);
    // Tail and decay combine into one reverberation time: 80 ms with decay 0.38 gives 80 * 1.11 =
    // 88.8 ms.
    t60Ms_ = clampf(c.tailMs * (2.0f * clampf(c.decay, 0.05f, 0.98f) + 0.35f), 60.0f, 2800.0f);
    for (auto& l : lines_) {
        // Gain per pass that loses 60 dB over t60Ms_, scaled by the line's own length so that long
        // and short lines fade at the same rate. For 1128 samples and 88.8 ms at 48 kHz it is
        // about 0.16. The exponent is negative, so the gain stays below 1.
        l.feedback = static_cast<float>(std::pow(10.0, -3.0 * l.delay / (t60Ms_ * fs_ / 1000.0)));
    }
}

// Fills in place without allocating, because processInterleaved calls it too. Ring positions and
// phases stay, since silence sounds the same from any position.
void IrReverb::clearNetwork() noexcept {
    std::fill(preDelay_.begin(), preDelay_.end(), 0.0f);
    for (auto& d : diffusers_) std::fill(d.buf.begin(), d.buf.end(), 0.0f);
    for (auto& l : lines_) {
        std::fill(l.buf.begin(), l.buf.end(), 0.0f);
        l.damp = 0.0f;
    }
    std::fill(std::begin(lowCutMem_), std::end(lowCutMem_), 0.0f);
    std::fill(std::begin(highCutMem_), std::end(highCutMem_), 0.0f);
    networkStale_ = false;
}

// Beyond emptying the network, returns positions, phases and gains to where prepare leaves them,
// so the same input then gives the same output as after a fresh prepare with these settings.
void IrReverb::clearState() noexcept {
    clearNetwork();
    preWrite_ = 0;
    for (auto& d : diffusers_) d.index = 0;
    for (auto& l : lines_) l.write = 0;
    phase1_ = 0.0f;
    phase2_ = kTwoPi / 4.0f;
    mix_ = cfg_.mix;
    trim_ = trimTarget_;
    wetPeakDb_ = -120.0f;
}

bool IrReverb::updateTunables(const IrReverbConfig& config) noexcept {
    if (preDelay_.empty()) return false;
    applyTunables(ParseIrReverbFromJson(config));
    return true;
}

void IrReverb::processInterleaved(float* buf, unsigned frames, unsigned channels) noexcept {
    if (cfg_.enable == 0 || buf == nullptr || frames == 0 || channels == 0 || lines_[0].buf.empty()) return;
    // Both the running mix and its target must be near zero. A fade-out thus plays to its end:
    // from 0.14 it takes about 72 ms to reach 1e-4.
    if (mix_ <= 1e-4f && cfg_.mix <= 1e-4f) {
        // The network is frozen and takes no input; by the time the mix rises again its tail
        // belongs to audio long past, so it restarts silent.
        networkStale_ = true;
        return;
    }
    if (networkStale_) clearNetwork();
    // The frame stride remains the caller's channel count; n just decides between mono and stereo.
    // Channels from the third on pass through untouched.
    const unsigned n = std::min(channels, static_cast<unsigned>(channels_));
    const bool stereo = n >= 2;
    const int sides = stereo ? 2 : 1;
    float peak = 0.0f;

    // The running state lives in locals for the block: the stores into the buffer and the
    // delay lines could alias the members and would force a reload of each one per sample.
    float mix = mix_, trim = trim_, phase1 = phase1_, phase2 = phase2_;
    const float mixTarget = cfg_.mix, trimTarget = trimTarget_, glide = glide_, width = cfg_.width;
    const float diffusion = diffusion_, damp = dampCoeff_, lowCut = lowCutCoeff_, highCut = highCutCoeff_;
    const float step1 = phaseStep1_, step2 = phaseStep2_, depth = modDepth_;
    float lowMem[2] = {lowCutMem_[0], lowCutMem_[1]}, highMem[2] = {highCutMem_[0], highCutMem_[1]};

    float* const pre = preDelay_.data();
    const unsigned preLen = static_cast<unsigned>(preDelay_.size()), preDelay = preDelaySamples_;
    unsigned preWrite = preWrite_;
    float* apBuf[2];
    unsigned apLen[2], apIndex[2];
    for (int i = 0; i < 2; ++i) {
        apBuf[i] = diffusers_[i].buf.data();
        apLen[i] = static_cast<unsigned>(diffusers_[i].buf.size());
        apIndex[i] = diffusers_[i].index;
    }
    float* lineBuf[kLines];
    unsigned lineLen[kLines], lineWrite[kLines], lineDelay[kLines];
    float feedback[kLines], dampState[kLines];
    for (int i = 0; i < kLines; ++i) {
        lineBuf[i] = lines_[i].buf.data();
        lineLen[i] = static_cast<unsigned>(lines_[i].buf.size());
        lineWrite[i] = lines_[i].write;
        lineDelay[i] = lines_[i].delay;
        // The transform's scaling is folded in here, saving a multiplication per line and sample.
        feedback[i] = lines_[i].feedback * kInvSqrt8;
        dampState[i] = lines_[i].damp;
    }
    // Fractional read `delay + depth * sin(phase)` back from the write position, interpolated.
    auto readModulated = [&](int i, float phase) {
        // With a delay of 1128 and a depth of 9.6 the position sweeps from 1118.4 to 1137.6. The
        // fraction blends two neighbouring samples; whole-sample jumps would click.
        const float pos = static_cast<float>(lineDelay[i]) + depth * std::sin(phase);
        const unsigned whole = static_cast<unsigned>(pos);
        const float frac = pos - static_cast<float>(whole);
        const float a = lineBuf[i][ringBack(lineWrite[i], whole, lineLen[i])];
        const float b = lineBuf[i][ringBack(lineWrite[i], whole + 1, lineLen[i])];
        return a + (b - a) * frac;
    };

    for (unsigned f = 0; f < frames; ++f) {
        float* frame = buf + static_cast<size_t>(f) * channels;
        mix += (mixTarget - mix) * glide;
        trim += (trimTarget - trim) * glide;

        const float in = stereo ? 0.5f * (frame[0] + frame[1]) : frame[0];
        // Written before the read below, so a pre-delay of 0 returns the current sample.
        pre[preWrite] = guard(in);
        float x = pre[ringBack(preWrite, preDelay, preLen)];
        preWrite = ringNext(preWrite, preLen);

        for (int i = 0; i < 2; ++i) {
            // The ring length is the delay itself: the slot about to be overwritten holds the
            // value from one full turn ago. Feeding back -diffusion and forward +diffusion smears
            // the signal in time but leaves its spectrum level.
            const float old = apBuf[i][apIndex[i]];
            const float v = x - diffusion * old;
            apBuf[i][apIndex[i]] = v;
            x = diffusion * v + old;
            apIndex[i] = ringNext(apIndex[i], apLen[i]);
        }
        const float diffused = x;

        float y[kLines];
        for (int i = 0; i < kLines; ++i) y[i] = lineBuf[i][ringBack(lineWrite[i], lineDelay[i], lineLen[i])];
        y[0] = readModulated(0, phase1);
        y[3] = readModulated(3, phase2);
        phase1 += step1;
        if (phase1 >= kTwoPi) phase1 -= kTwoPi;
        phase2 += step2;
        if (phase2 >= kTwoPi) phase2 -= kTwoPi;

        // Hadamard mixing (Sylvester order) by the fast transform.
        float h[kLines];
        // A copy, because the output taps further down still need the unmixed y.
        std::copy(std::begin(y), std::end(y), h);
        // Three passes with spans 1, 2 and 4 replace a full 8 by 8 matrix product. Eight inputs of
        // 1 give 8 and seven zeros; scaled by 1/sqrt(8) the energy is still 8.
        for (int span = 1; span < kLines; span <<= 1) {
            for (int i = 0; i < kLines; i += span << 1) {
                for (int j = i; j < i + span; ++j) {
                    const float a = h[j], b = h[j + span];
                    h[j] = a + b;
                    h[j + span] = a - b;
                }
            }
        }
        for (int i = 0; i < kLines; ++i) {
            float v = h[i] * feedback[i];
            if (damp > 1e-4f) {
                // Low-pass inside the loop: high frequencies lose more on each pass and die away
                // sooner. Damping 0.5 gives damp 0.3, hence a step of 0.7.
                dampState[i] += (v - dampState[i]) * (1.0f - damp);
                v = dampState[i];
            }
            // The tiny offset keeps a fading tail out of the subnormal range, where float
            // arithmetic can become very slow.
            lineBuf[i][lineWrite[i]] = guard(v + 1e-20f + diffused);
            lineWrite[i] = ringNext(lineWrite[i], lineLen[i]);
        }

        float side[2];
        // The two sign patterns are different rows of the Hadamard matrix and thus orthogonal,
        // which makes the left and right tails differ although the network's input is mono.
        side[0] = trim * (y[0] - y[1] + y[2] - y[3] + y[4] - y[5] + y[6] - y[7]) * kInvSqrt8;
        side[1] = trim * (y[0] + y[1] - y[2] - y[3] + y[4] + y[5] - y[6] - y[7]) * kInvSqrt8;
        for (int s = 0; s < sides; ++s) {
            float v = side[s];
            // Subtracting the low-passed signal leaves a high-pass for the low cut; the second
            // smoother then applies the high cut.
            lowMem[s] += (v - lowMem[s]) * lowCut;
            v -= lowMem[s];
            highMem[s] += (v - highMem[s]) * highCut;
            v = guard(highMem[s]);
            if (std::fabs(v) > 1.25f) v = 1.25f * std::tanh(v / 1.25f);
            side[s] = v;
        }
        if (stereo) {
            // Scales the difference from the mid signal: width 0 puts the same wet signal on both
            // sides, 1 leaves them as they are.
            const float m = 0.5f * (side[0] + side[1]);
            side[0] = m + width * (side[0] - m);
            side[1] = m + width * (side[1] - m);
            frame[0] += mix * side[0];
            frame[1] += mix * side[1];
            peak = std::max({peak, std::fabs(mix * side[0]), std::fabs(mix * side[1])});
        } else {
            frame[0] += mix * side[0];
            peak = std::max(peak, std::fabs(mix * side[0]));
        }
    }

    // The locals go back to the members, or the next block would restart from stale positions and
    // click.
    mix_ = mix;
    trim_ = trim;
    phase1_ = phase1;
    phase2_ = phase2;
    for (int s = 0; s < 2; ++s) {
        lowCutMem_[s] = lowMem[s];
        highCutMem_[s] = highMem[s];
    }
    preWrite_ = preWrite;
    for (int i = 0; i < 2; ++i) diffusers_[i].index = apIndex[i];
    for (int i = 0; i < kLines; ++i) {
        lines_[i].write = lineWrite[i];
        lines_[i].damp = dampState[i];
    }
    wetPeakDb_ = peak > 1e-9f ? 20.0f * std::log10(peak) : -120.0f;
}

// ---- wrapper ----

IrReverbPlugin::IrReverbPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    reverb_.prepare(sampleRate, channels, configFrom(params));
    prepared_ = reverb_.prepared();
}

// Missing keys fall back to the struct defaults. Clamping comes last, so it covers defaults and
// given values alike.
IrReverbConfig IrReverbPlugin::configFrom(const nlohmann::json& p) {
    const IrReverbConfig d;
    IrReverbConfig c;
    c.mix = GetFloat(p, "mix", d.mix);
    c.tailMs = GetFloat(p, "tail_ms", d.tailMs);
    c.preDelayMs = GetFloat(p, "pre_delay_ms", d.preDelayMs);
    c.decay = GetFloat(p, "decay", d.decay);
    c.damping = GetFloat(p, "damping", d.damping);
    c.density = GetFloat(p, "density", d.density);
    c.width = GetFloat(p, "width", d.width);
    c.lowCutHz = GetFloat(p, "low_cut_hz", d.lowCutHz);
    c.highCutHz = GetFloat(p, "high_cut_hz", d.highCutHz);
    c.outputTrimDb = GetFloat(p, "output_trim_db", d.outputTrimDb);
    c.enable = GetBoolInt(p, "enable", d.enable);
    return ParseIrReverbFromJson(c);
}

void IrReverbPlugin::process(float* interleaved, unsigned frames, unsigned channels) noexcept {
    reverb_.processInterleaved(interleaved, frames, channels);
}

nlohmann::json IrReverbPlugin::metrics() const {
    // tail_ms is the clamped setting, not the derived reverberation time. Latency is 0 because the
    // dry signal isn't delayed.
    return {{"latency_ms", 0.0}, {"wet_peak_db", reverb_.wetPeakDb()}, {"tap_count", 8}, {"tail_ms", reverb_.settings().tailMs}};
}

// Does the JSON reading here, so that applyUpdate only has to hand over a finished config.
std::unique_ptr<PluginProcessor::PreparedUpdate> IrReverbPlugin::prepareUpdate(const nlohmann::json& params) const {
    if (!prepared_) return nullptr;
    return prepareSettings(configFrom(params));
}

void IrReverbPlugin::applyUpdate(const PreparedUpdate& update) noexcept {
    reverb_.updateTunables(preparedSettings<IrReverbConfig>(update));
}

void IrReverbPlugin::resetState() noexcept { reverb_.clearState(); }

std::unique_ptr<PluginProcessor> MakeIrReverbPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<IrReverbPlugin>(params, sampleRate, channels);
}
