/*
 * Turns down the first two channels of a frame by one shared gain, sample by sample. A copy of the
 * signal, high-passed when that filter is on, feeds a smoothed mean square; its level in dB goes
 * through the static curve, and the resulting cut is smoothed in dB before it is joined with the
 * make-up gain. Settings from JSON are clamped in configFrom, then arrive through prepare at
 * construction or updateTunables later. Only prepare and reset clear the running values.
 */
#include "Compressor.h"

#include <algorithm>
#include <cmath>

#include "DspParams.h"
#include "SignalMath.h"

using signalmath::clampf;

CompressorConfig ParseCompressorFromJson(const CompressorConfig& in) noexcept {
    CompressorConfig c = in;
    c.enable = c.enable != 0 ? 1 : 0;
    c.thresholdDb = clampf(c.thresholdDb, -80.0f, 0.0f);
    c.ratio = clampf(c.ratio, 1.0f, 40.0f);
    c.kneeDb = clampf(c.kneeDb, 0.0f, 36.0f);
    c.attackMs = clampf(c.attackMs, 0.1f, 500.0f);
    c.releaseMs = clampf(c.releaseMs, 5.0f, 5000.0f);
    c.makeupDb = clampf(c.makeupDb, -24.0f, 36.0f);
    c.rmsMs = clampf(c.rmsMs, 1.0f, 500.0f);
    c.sidechainHpfHz = clampf(c.sidechainHpfHz, 0.0f, 500.0f);
    c.linkChannels = c.linkChannels != 0 ? 1 : 0;
    return c;
}

void Compressor::applyTunables(const CompressorConfig& config) noexcept {
    cfg_ = config;
    // Both limits are repeated for callers that skip ParseCompressorFromJson: the curve divides by
    // the ratio, and a ratio below 1 would turn the cut into a boost.
    cfg_.ratio = std::max(cfg_.ratio, 1.0f);
    cfg_.kneeDb = std::max(cfg_.kneeDb, 0.0f);
    rmsCoeff_ = signalmath::msToCoeff(cfg_.rmsMs, fs_, 1e-6f);
    attackCoeff_ = signalmath::msToCoeff(cfg_.attackMs, fs_, 1e-6f);
    releaseCoeff_ = signalmath::msToCoeff(cfg_.releaseMs, fs_, 1e-6f);
    makeupTarget_ = signalmath::dbToLin(cfg_.makeupDb);
    // Share of the remaining distance the make-up covers per sample, for a 10 ms time constant:
    // about 0.0021 at 48000 Hz.
    makeupSmooth_ = 1.0f - static_cast<float>(std::exp(-1.0 / (0.010 * fs_)));
    // At 1 Hz or below the detector takes the plain signal and the coefficient goes unread.
    const bool active = cfg_.sidechainHpfHz > 1.0f;
    const float coeff = static_cast<float>(std::exp(-2.0 * signalmath::kPi * cfg_.sidechainHpfHz / fs_));
    for (auto& h : hp_) {
        h.active = active;
        h.coeff = coeff;
    }
}

void Compressor::prepare(int sampleRate, int channels, const CompressorConfig& config) noexcept {
    fs_ = sampleRate > 0 ? static_cast<float>(sampleRate) : 48000.0f;
    (void)channels;  // the block's own channel count decides the layout
    applyTunables(config);
    // Starts on the target, so the first block has its full make-up instead of a glide.
    makeup_ = makeupTarget_;
    meanSquare_ = 0.0f;
    gainDb_ = 0.0f;
    for (auto& h : hp_) h.lowMem = 0.0f;
}

void Compressor::updateTunables(const CompressorConfig& config) noexcept { applyTunables(config); }

void Compressor::reset() noexcept {
    makeup_ = makeupTarget_;
    meanSquare_ = 0.0f;
    gainDb_ = 0.0f;
    for (auto& h : hp_) h.lowMem = 0.0f;
}

float Compressor::computeGrDb(float levelDb) const noexcept {
    const float over = levelDb - cfg_.thresholdDb;
    const float r = cfg_.ratio;
    const float k = cfg_.kneeDb;
    if (k <= 0.0f) return over > 0.0f ? over / r - over : 0.0f;
    if (over <= -k / 2.0f) return 0.0f;
    // The quadratic joins both straight parts without a step. With threshold -18, ratio 3 and knee
    // 6, a level of -18 gives t = 3 and -0.5 dB; at -15, t reaches 6 and gives -2 dB, the same as
    // over / r - over.
    if (over < k / 2.0f) {
        const float t = over + k / 2.0f;
        return t * t * (1.0f / r - 1.0f) / (2.0f * k);
    }
    return over / r - over;
}

void Compressor::processInterleaved(float* buf, unsigned frames, unsigned channels) noexcept {
    // When disabled, the detector and gain also stand still and later resume from their old
    // values.
    if (buf == nullptr || frames == 0 || channels == 0 || cfg_.enable == 0) return;
    // Frames are `channels` wide; only the first two channels are compressed, the rest pass.
    const bool stereo = channels >= 2;
    const bool link = cfg_.linkChannels != 0;
    for (unsigned f = 0; f < frames; ++f) {
        float* frame = buf + static_cast<size_t>(f) * channels;
        const float left = frame[0];
        float detL = left;
        if (hp_[0].active) {
            // A one-pole low-pass tracks the bass, and subtracting it leaves the high-passed
            // detector signal. The audio itself is not filtered.
            hp_[0].lowMem = hp_[0].coeff * hp_[0].lowMem + (1.0f - hp_[0].coeff) * left;
            detL = left - hp_[0].lowMem;
        }
        float value = detL * detL;
        if (stereo) {
            const float right = frame[1];
            float detR = right;
            if (hp_[1].active) {
                hp_[1].lowMem = hp_[1].coeff * hp_[1].lowMem + (1.0f - hp_[1].coeff) * right;
                detR = right - hp_[1].lowMem;
            }
            // Linked takes the louder channel, unlinked the mean: 0.8 and 0.2 give 0.8 or 0.5.
            // Either way both channels get the same gain, which keeps the stereo balance.
            const float a = link ? std::max(std::fabs(detL), std::fabs(detR)) : 0.5f * (std::fabs(detL) + std::fabs(detR));
            value = a * a;
        }
        meanSquare_ = rmsCoeff_ * meanSquare_ + (1.0f - rmsCoeff_) * value;
        // The floor keeps the logarithm finite: silence reads as -180 dB.
        const float levelDb = 20.0f * std::log10(std::max(std::sqrt(std::max(meanSquare_, 1e-18f)), 1e-12f));
        const float target = computeGrDb(levelDb);
        // A target below the current gain means more cut, so the attack time applies; otherwise
        // the gain recovers at the release time.
        const float a = target < gainDb_ ? attackCoeff_ : releaseCoeff_;
        gainDb_ = a * gainDb_ + (1.0f - a) * target;
        makeup_ += (makeupTarget_ - makeup_) * makeupSmooth_;
        const float g = makeup_ * signalmath::dbToLin(gainDb_);
        frame[0] = left * g;
        if (stereo) frame[1] *= g;
    }
}

// ---- wrapper ----

CompressorPlugin::CompressorPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    compressor_.prepare(sampleRate, channels, configFrom(params));
}

CompressorConfig CompressorPlugin::configFrom(const nlohmann::json& p) {
    const CompressorConfig d;
    CompressorConfig c;
    c.enable = GetBoolInt(p, "enable", d.enable);
    c.thresholdDb = GetFloat(p, "threshold_db", d.thresholdDb);
    c.ratio = GetFloat(p, "ratio", d.ratio);
    c.kneeDb = GetFloat(p, "knee_db", d.kneeDb);
    c.attackMs = GetFloat(p, "attack_ms", d.attackMs);
    c.releaseMs = GetFloat(p, "release_ms", d.releaseMs);
    c.makeupDb = GetFloat(p, "makeup_db", d.makeupDb);
    c.rmsMs = GetFloat(p, "rms_ms", d.rmsMs);
    c.sidechainHpfHz = GetFloat(p, "sidechain_hpf_hz", d.sidechainHpfHz);
    c.linkChannels = GetBoolInt(p, "link_channels", d.linkChannels);
    return ParseCompressorFromJson(c);
}

void CompressorPlugin::process(float* interleaved, unsigned frames, unsigned channels) noexcept {
    compressor_.processInterleaved(interleaved, frames, channels);
}

nlohmann::json CompressorPlugin::metrics() const { return nlohmann::json::object(); }

std::unique_ptr<PluginProcessor::PreparedUpdate> CompressorPlugin::prepareUpdate(const nlohmann::json& params) const {
    return prepareSettings(configFrom(params));
}

// Avoids prepare, which would zero the detector and gain and make the level jump in mid-stream.
void CompressorPlugin::applyUpdate(const PreparedUpdate& update) noexcept {
    compressor_.updateTunables(preparedSettings<CompressorConfig>(update));
}

void CompressorPlugin::resetState() noexcept { compressor_.reset(); }

std::unique_ptr<PluginProcessor> MakeCompressorPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<CompressorPlugin>(params, sampleRate, channels);
}
