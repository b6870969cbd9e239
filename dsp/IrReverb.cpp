#include "IrReverb.h"

#include <algorithm>
#include <cmath>

#include "DspParams.h"
#include "SignalMath.h"

using signalmath::clampf;

namespace {

constexpr float kLineMs[IrReverb::kLines] = {23.5f, 27.7f, 31.9f, 36.7f, 41.3f, 46.9f, 53.3f, 61.1f};
constexpr float kDiffuserMs[2] = {4.7f, 8.3f};
constexpr float kTwoPi = static_cast<float>(2.0 * signalmath::kPi);
constexpr float kInvSqrt8 = 0.35355339059327373f;

float onePoleCoeff(float f, float fs) noexcept {
    const double fc = std::min(std::max(static_cast<double>(f), 10.0), 0.45 * fs);
    return static_cast<float>(1.0 - std::exp(-2.0 * signalmath::kPi * fc / std::max(static_cast<double>(fs), 1000.0)));
}

unsigned msToSamples(float ms, float fs) noexcept { return static_cast<unsigned>(std::floor(fs * ms / 1000.0 + 0.5)); }

// Keeps a runaway or broken value from entering a feedback memory.
float guard(float x) noexcept { return std::isfinite(x) ? clampf(x, -8.0f, 8.0f) : 0.0f; }

}  // namespace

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
    c.lowCutHz = clampf(c.lowCutHz, 20.0f, 800.0f);
    c.outputTrimDb = clampf(c.outputTrimDb, -18.0f, 6.0f);
    c.enable = c.enable != 0 ? 1 : 0;
    return c;
}

void IrReverb::prepare(int sampleRate, int channels, const IrReverbConfig& config) {
    fs_ = static_cast<float>(std::max(sampleRate, 8000));
    channels_ = channels < 1 ? 2 : std::min(channels, 8);
    const IrReverbConfig c = ParseIrReverbFromJson(config);

    preDelay_.assign(static_cast<size_t>(std::ceil(fs_ * 60.0 / 1000.0)) + 4, 0.0f);
    preWrite_ = 0;
    for (int i = 0; i < 2; ++i) {
        unsigned len = msToSamples(kDiffuserMs[i], fs_);
        if (len < 3) len = 2;
        diffusers_[i].buf.assign(len, 0.0f);
        diffusers_[i].index = 0;
    }
    const unsigned modSamples = static_cast<unsigned>(std::floor(fs_ * 0.2 / 1000.0));
    for (int i = 0; i < kLines; ++i) {
        Line& l = lines_[i];
        l.delay = std::max(msToSamples(kLineMs[i], fs_), 8u);
        l.buf.assign(modSamples + l.delay + 8, 0.0f);
        l.write = 0;
        l.damp = 0.0f;
    }
    modDepth_ = fs_ * 0.2f / 1000.0f;
    phase1_ = 0.0f;
    phase2_ = kTwoPi / 4.0f;
    phaseStep1_ = kTwoPi * 0.31f / fs_;
    phaseStep2_ = kTwoPi * 0.47f / fs_;
    std::fill(std::begin(lowCutMem_), std::end(lowCutMem_), 0.0f);
    std::fill(std::begin(highCutMem_), std::end(highCutMem_), 0.0f);
    glide_ = 1.0f - static_cast<float>(std::exp(-1.0 / (0.01 * fs_)));

    applyTunables(c);
    mix_ = c.mix;
    trim_ = trimTarget_;
    wetPeakDb_ = -120.0f;
}

void IrReverb::applyTunables(const IrReverbConfig& c) noexcept {
    cfg_ = c;
    trimTarget_ = signalmath::dbToLin(c.outputTrimDb);
    preDelaySamples_ = std::min(static_cast<unsigned>(preDelay_.size()) - 1u, msToSamples(c.preDelayMs, fs_));
    dampCoeff_ = 0.6f * c.damping;
    diffusion_ = 0.42f + 0.3f * clampf((c.density - 8.0f) / 92.0f, 0.0f, 1.0f);
    lowCutCoeff_ = onePoleCoeff(c.lowCutHz, fs_);
    highCutCoeff_ = onePoleCoeff(c.highCutHz, fs_);
    t60Ms_ = clampf(c.tailMs * (2.0f * clampf(c.decay, 0.05f, 0.98f) + 0.35f), 60.0f, 2800.0f);
    for (auto& l : lines_) {
        l.feedback = static_cast<float>(std::pow(10.0, -3.0 * l.delay / (t60Ms_ * fs_ / 1000.0)));
    }
}

bool IrReverb::updateTunables(const IrReverbConfig& config) noexcept {
    if (preDelay_.empty()) return false;
    applyTunables(ParseIrReverbFromJson(config));
    return true;
}

float IrReverb::readLineModulated(int line, float phase) const noexcept {
    const Line& l = lines_[line];
    const unsigned len = static_cast<unsigned>(l.buf.size());
    const float pos = static_cast<float>(l.delay) + modDepth_ * std::sin(phase);
    const unsigned whole = static_cast<unsigned>(pos);
    const float frac = pos - static_cast<float>(whole);
    const float a = l.buf[(l.write + len - whole) % len];
    const float b = l.buf[(l.write + len - whole - 1) % len];
    return a + (b - a) * frac;
}

void IrReverb::processInterleaved(float* buf, unsigned frames, unsigned channels) noexcept {
    if (cfg_.enable == 0 || buf == nullptr || frames == 0 || channels == 0 || lines_[0].buf.empty()) return;
    if (mix_ <= 1e-4f && cfg_.mix <= 1e-4f) return;
    const unsigned n = std::min(channels, static_cast<unsigned>(channels_));
    const bool stereo = n >= 2;
    const unsigned preLen = static_cast<unsigned>(preDelay_.size());
    float peak = 0.0f;

    for (unsigned f = 0; f < frames; ++f) {
        float* frame = buf + static_cast<size_t>(f) * channels;
        mix_ += (cfg_.mix - mix_) * glide_;
        trim_ += (trimTarget_ - trim_) * glide_;

        const float in = stereo ? 0.5f * (frame[0] + frame[1]) : frame[0];
        preDelay_[preWrite_] = guard(in);
        float x = preDelay_[(preWrite_ + preLen - preDelaySamples_) % preLen];
        preWrite_ = (preWrite_ + 1) % preLen;

        for (auto& ap : diffusers_) {
            const float old = ap.buf[ap.index];
            const float v = x - diffusion_ * old;
            ap.buf[ap.index] = v;
            x = diffusion_ * v + old;
            ap.index = (ap.index + 1) % static_cast<unsigned>(ap.buf.size());
        }
        const float diffused = x;

        float y[kLines];
        for (int i = 0; i < kLines; ++i) {
            const Line& l = lines_[i];
            const unsigned len = static_cast<unsigned>(l.buf.size());
            y[i] = l.buf[(l.write + len - l.delay) % len];
        }
        y[0] = readLineModulated(0, phase1_);
        y[3] = readLineModulated(3, phase2_);
        phase1_ += phaseStep1_;
        if (phase1_ >= kTwoPi) phase1_ -= kTwoPi;
        phase2_ += phaseStep2_;
        if (phase2_ >= kTwoPi) phase2_ -= kTwoPi;

        // Hadamard mixing (Sylvester order) by the fast transform.
        float h[kLines];
        std::copy(std::begin(y), std::end(y), h);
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
            Line& l = lines_[i];
            float v = h[i] * kInvSqrt8 * l.feedback;
            if (dampCoeff_ > 1e-4f) {
                l.damp += (v - l.damp) * (1.0f - dampCoeff_);
                v = l.damp;
            }
            l.buf[l.write] = guard(v + 1e-20f + diffused);
            l.write = (l.write + 1) % static_cast<unsigned>(l.buf.size());
        }

        float side[2];
        side[0] = trim_ * (y[0] - y[1] + y[2] - y[3] + y[4] - y[5] + y[6] - y[7]) * kInvSqrt8;
        side[1] = trim_ * (y[0] + y[1] - y[2] - y[3] + y[4] + y[5] - y[6] - y[7]) * kInvSqrt8;
        const int sides = stereo ? 2 : 1;
        for (int s = 0; s < sides; ++s) {
            float v = side[s];
            lowCutMem_[s] += (v - lowCutMem_[s]) * lowCutCoeff_;
            v -= lowCutMem_[s];
            highCutMem_[s] += (v - highCutMem_[s]) * highCutCoeff_;
            v = guard(highCutMem_[s]);
            if (std::fabs(v) > 1.25f) v = 1.25f * std::tanh(v / 1.25f);
            side[s] = v;
        }
        if (stereo) {
            const float m = 0.5f * (side[0] + side[1]);
            side[0] = m + cfg_.width * (side[0] - m);
            side[1] = m + cfg_.width * (side[1] - m);
            frame[0] += mix_ * side[0];
            frame[1] += mix_ * side[1];
            peak = std::max({peak, std::fabs(mix_ * side[0]), std::fabs(mix_ * side[1])});
        } else {
            frame[0] += mix_ * side[0];
            peak = std::max(peak, std::fabs(mix_ * side[0]));
        }
    }
    wetPeakDb_ = peak > 1e-9f ? 20.0f * std::log10(peak) : -120.0f;
}

// ---- wrapper ----

IrReverbPlugin::IrReverbPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    reverb_.prepare(sampleRate, channels, configFrom(params));
}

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
    return {{"latency_ms", 0.0}, {"wet_peak_db", reverb_.wetPeakDb()}, {"tap_count", 8}, {"tail_ms", reverb_.settings().tailMs}};
}

bool IrReverbPlugin::canUpdate(const nlohmann::json&) const { return true; }

bool IrReverbPlugin::update(const nlohmann::json& params) { return reverb_.updateTunables(configFrom(params)); }

std::unique_ptr<PluginProcessor> MakeIrReverbPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<IrReverbPlugin>(params, sampleRate, channels);
}
