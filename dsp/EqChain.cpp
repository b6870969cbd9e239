/*
 * Runs each channel of interleaved audio through a row of equaliser bands, a band being an
 * optional one-pole filter followed by up to two biquads. ConfigureAll copies the band settings
 * into every channel's slot and designs the coefficients, and ProcessInterleaved takes each sample
 * through the enabled bands in index order. For an edit, prepareUpdate designs a separate chain
 * and applyUpdate lets the running chain adopt its coefficients while the filter memories carry
 * on. Coefficients and memories share the same structs, so the design functions write the former
 * and leave the latter alone.
 */
#include "EqChain.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "DspParams.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Fourth-order Butterworth as two second-order sections.
constexpr double kButterworthQ1 = 0.5411961;
// The values are 1 / (2 cos(pi/8)) and 1 / (2 cos(3 pi/8)). A section's gain at the corner is its
// Q, so the pair gives 0.541 * 1.307 = 0.707, or -3 dB.
constexpr double kButterworthQ2 = 1.3065629;

double designRate(double fs) noexcept { return fs > 0.0 ? fs : 48000.0; }
// The upper limit keeps the angle w below pi, where sin(w) is positive: at 48 kHz a frequency of
// 30000 is designed at 22800.
double designFreq(double fs, double freq) noexcept { return std::clamp(freq, 10.0, 0.475 * fs); }

// Divides a0 out here so that ProcessBiquad needs no division per sample. z1 and z2 are not
// touched, which lets a running section be redesigned.
void setNormalised(EqChain::Biquad& s, double b0, double b1, double b2, double a0, double a1, double a2) noexcept {
    if (a0 != 0.0) {
        b0 /= a0;
        b1 /= a0;
        b2 /= a0;
        a1 /= a0;
        a2 /= a0;
    }
    s.b0 = b0;
    s.b1 = b1;
    s.b2 = b2;
    s.a1 = a1;
    s.a2 = a2;
}

void designShelf(EqChain::Biquad& s, double fs, double freq, double slope, double gainDb, bool high) noexcept {
    fs = designRate(fs);
    const double f = designFreq(fs, freq);
    const double S = slope > 0.0 ? slope : 1.0;
    // A is the square root of the linear gain, hence 40 and not 20: +6 dB gives A = 1.41, and the
    // shelf settles at A * A = 2.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w = 2.0 * kPi * f / fs;
    const double cw = std::cos(w);
    // A slope above 1 with a large gain can take this below 0: slope 2 at +24 dB gives 4.23 * -0.5
    // + 2 = -0.12. Unlimited, the square root would be NaN and spread into every coefficient.
    const double radicand = std::max((A + 1.0 / A) * (1.0 / S - 1.0) + 2.0, 0.0);
    const double alpha = std::sin(w) / 2.0 * std::sqrt(radicand);
    const double k = 2.0 * std::sqrt(A) * alpha;
    if (!high) {
        setNormalised(s, A * ((A + 1) - (A - 1) * cw + k), 2 * A * ((A - 1) - (A + 1) * cw),
                      A * ((A + 1) - (A - 1) * cw - k), (A + 1) + (A - 1) * cw + k, -2 * ((A - 1) + (A + 1) * cw),
                      (A + 1) + (A - 1) * cw - k);
    } else {
        setNormalised(s, A * ((A + 1) + (A - 1) * cw + k), -2 * A * ((A - 1) + (A + 1) * cw),
                      A * ((A + 1) + (A - 1) * cw - k), (A + 1) - (A - 1) * cw + k, 2 * ((A - 1) - (A + 1) * cw),
                      (A + 1) - (A - 1) * cw - k);
    }
}

void designPass(EqChain::Biquad& s, double fs, double freq, double q, bool high) noexcept {
    fs = designRate(fs);
    const double f = designFreq(fs, freq);
    const double Q = q > 0.0 ? q : 0.707;
    const double w = 2.0 * kPi * f / fs;
    const double cw = std::cos(w);
    // Positive for the limited frequency and Q, so a0 = 1 + alpha is above 1 and the normalising
    // division is well defined.
    const double alpha = std::sin(w) / (2.0 * Q);
    if (high) {
        setNormalised(s, (1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
    } else {
        setNormalised(s, (1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
    }
}

// Leaves the band as a pass-through, with no active one-pole and no sections, but keeps the filter
// memories.
void clearCoefficients(EqChain::BandRt& band) noexcept {
    band.onePole.active = false;
    band.onePole.highPass = false;
    band.onePole.gain = 1.0;
    band.onePole.pole = 0.0;
    band.sections = 0;
    for (auto& bq : band.biquads) {
        bq.b0 = 1.0;
        bq.b1 = bq.b2 = bq.a1 = bq.a2 = 0.0;
    }
}

}  // namespace

void EqChain::ResetOnePole(OnePole& s) noexcept { s = OnePole{}; }

void EqChain::ResetBiquad(Biquad& s) noexcept { s = Biquad{}; }

double EqChain::ProcessOnePole(OnePole& s, double x) noexcept {
    double y;
    if (s.highPass) {
        // The feedback coefficient is (1 + p) / 2 as well, not p.
        y = s.gain * (s.y1 + x - s.x1);
    } else {
        // gain is 1 - p and pole is p, so a constant input settles at itself: y = (1 - p) * x + p
        // * y holds for y = x.
        y = s.gain * x + s.pole * s.y1;
    }
    s.x1 = x;
    s.y1 = y;
    return y;
}

double EqChain::ProcessBiquad(Biquad& s, double x) noexcept {
    const double y = s.b0 * x + s.z1;
    // Transposed direct form II. z1 has to be updated before z2, because it takes in the z2 of the
    // previous sample.
    s.z1 = s.b1 * x - s.a1 * y + s.z2;
    s.z2 = s.b2 * x - s.a2 * y;
    return y;
}

void EqChain::DesignOnePoleLPF(OnePole& s, double fs, double freq) noexcept {
    fs = designRate(fs);
    const double p = std::exp(-2.0 * kPi * designFreq(fs, freq) / fs);
    s.active = true;
    s.highPass = false;
    s.gain = 1.0 - p;
    s.pole = p;
}

void EqChain::DesignOnePoleHPF(OnePole& s, double fs, double freq) noexcept {
    fs = designRate(fs);
    const double p = std::exp(-2.0 * kPi * designFreq(fs, freq) / fs);
    s.active = true;
    s.highPass = true;
    s.gain = (1.0 + p) / 2.0;
    // ProcessOnePole reads gain for both roles in its high-pass branch; pole holds the same
    // number.
    s.pole = s.gain;
}

void EqChain::DesignPeaking(Biquad& s, double fs, double freq, double q, double gainDb) noexcept {
    fs = designRate(fs);
    const double f = designFreq(fs, freq);
    const double Q = q > 0.0 ? q : 0.707;
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w = 2.0 * kPi * f / fs;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * Q);
    // Changing the sign of gainDb turns A into 1/A and swaps numerator and denominator, so a boost
    // and a cut of equal size, frequency and Q cancel out.
    setNormalised(s, 1 + alpha * A, -2 * cw, 1 - alpha * A, 1 + alpha / A, -2 * cw, 1 - alpha / A);
}

void EqChain::DesignLowShelf(Biquad& s, double fs, double freq, double slope, double gainDb) noexcept {
    designShelf(s, fs, freq, slope, gainDb, false);
}

void EqChain::DesignHighShelf(Biquad& s, double fs, double freq, double slope, double gainDb) noexcept {
    designShelf(s, fs, freq, slope, gainDb, true);
}

void EqChain::DesignLPF(Biquad& s, double fs, double freq, double q) noexcept { designPass(s, fs, freq, q, false); }

void EqChain::DesignHPF(Biquad& s, double fs, double freq, double q) noexcept { designPass(s, fs, freq, q, true); }

void EqChain::ConfigureBandRt(BandRt& band, float sampleRate) noexcept {
    clearCoefficients(band);
    const BandConfig& c = band.config;
    // A disabled band ends here with zero sections, as cleared above.
    if (!c.enable) return;
    const double fs = sampleRate > 0.0f ? sampleRate : 48000.0;
    switch (c.type) {
        case kEqLowShelf:
        case kEqHighShelf: {
            const bool high = c.type == kEqHighShelf;
            if (c.order >= 4) {
                // Gains of sections in series add up in dB, so each takes half: +6 dB becomes 3 +
                // 3, with a steeper transition than one section gives.
                designShelf(band.biquads[0], fs, c.freq, c.s, c.gainDb / 2.0, high);
                designShelf(band.biquads[1], fs, c.freq, c.s, c.gainDb / 2.0, high);
                band.sections = 2;
            } else {
                designShelf(band.biquads[0], fs, c.freq, c.s, c.gainDb, high);
                band.sections = 1;
            }
            break;
        }
        case kEqHighPass:
        case kEqLowPass: {
            const bool high = c.type == kEqHighPass;
            // Order 1 or less is the one-pole alone, 2 one biquad with the band's own q, 3 the
            // one-pole followed by that biquad. From 4 upwards it is two biquads with the fixed
            // Butterworth Qs, and the band's q is not used.
            if (c.order <= 1 || c.order == 3) {
                if (high) {
                    DesignOnePoleHPF(band.onePole, fs, c.freq);
                } else {
                    DesignOnePoleLPF(band.onePole, fs, c.freq);
                }
            }
            if (c.order == 2 || c.order == 3) {
                designPass(band.biquads[0], fs, c.freq, c.q, high);
                band.sections = 1;
            } else if (c.order >= 4) {
                designPass(band.biquads[0], fs, c.freq, kButterworthQ1, high);
                designPass(band.biquads[1], fs, c.freq, kButterworthQ2, high);
                band.sections = 2;
            }
            break;
        }
        // An unknown type is designed as a peak. Orders below 4 share one section, higher ones
        // split the gain over two.
        case kEqPeaking:
        default:
            if (c.order >= 4) {
                DesignPeaking(band.biquads[0], fs, c.freq, c.q, c.gainDb / 2.0);
                DesignPeaking(band.biquads[1], fs, c.freq, c.q, c.gainDb / 2.0);
                band.sections = 2;
            } else {
                DesignPeaking(band.biquads[0], fs, c.freq, c.q, c.gainDb);
                band.sections = 1;
            }
            break;
    }
}

// With active_ false, ProcessInterleaved returns at once and the audio passes unchanged.
void EqChain::Reset() noexcept {
    for (auto& bandSlots : rt_) {
        for (auto& slot : bandSlots) slot = BandRt{};
    }
    channels_ = 0;
    active_ = false;
}

void EqChain::ConfigureAll(float sampleRate, unsigned channels, const BandConfig bands[kBands]) noexcept {
    // The rate test is written as a negation so that NaN is turned away as well. A refused setup
    // empties the chain and does not keep the previous one.
    if (channels < 1 || channels > kMaxChannels || !(sampleRate > 0.0f)) {
        Reset();
        return;
    }
    channels_ = channels;
    active_ = false;
    for (unsigned b = 0; b < kBands; ++b) {
        for (unsigned ch = 0; ch < kMaxChannels; ++ch) {
            BandRt& slot = rt_[b][ch];
            if (ch < channels) {
                // Each channel has its own copy of the band, since the memories beside the
                // coefficients belong to one channel's signal.
                slot.config = bands[b];
                ConfigureBandRt(slot, sampleRate);
                if (slot.config.enable) active_ = true;
            } else {
                // Channels not in use are blanked, so they start from rest if a later call brings
                // them in.
                slot = BandRt{};
            }
        }
    }
}

void EqChain::AdoptDesign(const EqChain& design) noexcept {
    // Slots of a different channel layout do not correspond, so the whole design is taken over,
    // including its memories.
    if (design.channels_ != channels_) {
        *this = design;
        return;
    }
    active_ = design.active_;
    for (unsigned b = 0; b < kBands; ++b) {
        for (unsigned ch = 0; ch < kMaxChannels; ++ch) {
            BandRt& slot = rt_[b][ch];
            const BandRt& next = design.rt_[b][ch];
            // A section coming into use starts from rest; one in use keeps its memories.
            OnePole onePole = next.onePole;
            if (slot.onePole.active) {
                onePole.x1 = slot.onePole.x1;
                onePole.y1 = slot.onePole.y1;
            }
            Biquad biquads[2] = {next.biquads[0], next.biquads[1]};
            // slot.sections still holds the old count here and is overwritten only below. Going
            // from one section to two, the first keeps z1 and z2 and the second takes those of the
            // design.
            for (int i = 0; i < 2; ++i) {
                if (i < slot.sections) {
                    biquads[i].z1 = slot.biquads[i].z1;
                    biquads[i].z2 = slot.biquads[i].z2;
                }
            }
            slot.config = next.config;
            slot.onePole = onePole;
            slot.sections = next.sections;
            slot.biquads[0] = biquads[0];
            slot.biquads[1] = biquads[1];
        }
    }
}

// Forgets the past signal but keeps the coefficients, so the same filters go on from rest.
void EqChain::ClearMemories() noexcept {
    for (auto& band : rt_) {
        for (auto& slot : band) {
            slot.onePole.x1 = slot.onePole.y1 = 0.0;
            for (auto& bq : slot.biquads) bq.z1 = bq.z2 = 0.0;
        }
    }
}

void EqChain::ProcessInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept {
    // A block with another channel count than the configured one passes unchanged, as its samples
    // would meet the wrong channel's memories.
    if (interleaved == nullptr || !active_ || frames == 0 || channels != channels_) return;
    for (unsigned i = 0; i < frames; ++i) {
        float* frame = interleaved + static_cast<std::size_t>(i) * channels;
        for (unsigned ch = 0; ch < channels; ++ch) {
            // The sample stays double through all bands and is rounded to float once at the end.
            // Nothing limits it, so boosts can take the output past 1.
            double x = frame[ch];
            for (unsigned b = 0; b < kBands; ++b) {
                BandRt& band = rt_[b][ch];
                if (!band.config.enable) continue;
                if (band.onePole.active) x = ProcessOnePole(band.onePole, x);
                for (int s = 0; s < band.sections; ++s) x = ProcessBiquad(band.biquads[s], x);
            }
            frame[ch] = static_cast<float>(x);
        }
    }
}

// ---- the module wrapper ----

int EqChainPlugin::bandTypeFrom(const nlohmann::json& band) {
    const auto it = band.find("type");
    if (it == band.end() || !it->is_string()) return kEqPeaking;
    const std::string& t = it->get_ref<const std::string&>();
    // The names are matched exactly, including case: "HPF" falls through to peaking.
    if (t == "low_shelf" || t == "lowshelf" || t == "ls") return kEqLowShelf;
    if (t == "high_shelf" || t == "highshelf" || t == "hs") return kEqHighShelf;
    if (t == "hpf" || t == "highpass" || t == "high_pass") return kEqHighPass;
    if (t == "lpf" || t == "lowpass" || t == "low_pass") return kEqLowPass;
    return kEqPeaking;
}

std::array<BandConfig, EqChain::kBands> EqChainPlugin::bandsFrom(const nlohmann::json& params) {
    std::array<BandConfig, EqChain::kBands> bands{};
    if (!params.is_object()) return bands;
    const auto it = params.find("bands");
    if (it == params.end() || !it->is_array()) return bands;
    const std::size_t n = std::min<std::size_t>(it->size(), EqChain::kBands);
    for (std::size_t i = 0; i < n; ++i) {
        const nlohmann::json& item = (*it)[i];
        // A skipped entry still uses up its index, so the bands after it keep their places and
        // their memories. Its slot holds the default band.
        if (!item.is_object()) continue;
        const BandConfig defaults;
        BandConfig& band = bands[i];
        band.enable = GetBoolInt(item, "enable", defaults.enable);
        band.type = bandTypeFrom(item);
        band.freq = GetFloat(item, "freq", defaults.freq);
        band.gainDb = GetFloat(item, "gainDb", defaults.gainDb);
        band.q = GetFloat(item, "q", defaults.q);
        band.s = GetFloat(item, "s", defaults.s);
        // Truncated like a cast; bounded first so a huge number cannot overflow the int.
        const float order = std::clamp(GetFloat(item, "order", static_cast<float>(defaults.order)), -1e6f, 1e6f);
        band.order = static_cast<int>(order);
    }
    return bands;
}

EqChainPlugin::EqChainPlugin(const nlohmann::json& params, int sampleRate, int channels)
    : sampleRate_(sampleRate), channels_(channels), enable_(GetBoolInt(params, "enable", 1)), bands_(bandsFrom(params)) {
    // A negative channel count becomes 0, which ConfigureAll refuses, leaving a chain that passes
    // the audio.
    chain_.ConfigureAll(static_cast<float>(sampleRate_), static_cast<unsigned>(std::max(channels_, 0)), bands_.data());
    // Written only here. applyUpdate can leave it alone because an update with another shape never
    // gets past prepareUpdate.
    shape_ = bands_;
}

// Frequency, gain, q and slope are left out because they alter coefficients, not the sections in
// use. The order is compared as given: 4 and 5 count as different although both design two
// sections.
bool EqChainPlugin::sameShape(const BandConfig& a, const BandConfig& b) noexcept {
    return a.enable == b.enable && a.type == b.type && a.order == b.order;
}

void EqChainPlugin::process(float* interleaved, unsigned frames, unsigned channels) noexcept {
    // While switched off the chain is not run, so its memories stay as the last processed block
    // left them.
    if (!enable_) return;
    chain_.ProcessInterleaved(interleaved, frames, channels);
}

nlohmann::json EqChainPlugin::metrics() const { return {{"enabled", chain_.active() ? 1 : 0}}; }

namespace {
// The bands designed off the audio thread; applying copies the coefficients only.
struct EqDesign {
    int enable;
    std::array<BandConfig, EqChain::kBands> bands;
    EqChain chain;
};
}  // namespace

// A band edit that keeps every band's shape (on or off, type, order) is taken in place: the new
// coefficients replace the old ones and the filter memories carry on. A new shape would give the
// memories another meaning (a click): that needs a new module, which the host fades in.
std::unique_ptr<PluginProcessor::PreparedUpdate> EqChainPlugin::prepareUpdate(const nlohmann::json& params) const {
    auto design = std::make_unique<PreparedSettings<EqDesign>>(EqDesign{GetBoolInt(params, "enable", 1), bandsFrom(params), {}});
    EqDesign& d = design->settings;
    for (unsigned i = 0; i < EqChain::kBands; ++i) {
        // One band of another shape refuses the whole update, before any design work is done.
        if (!sameShape(d.bands[i], shape_[i])) return nullptr;
    }
    // Uses the constructor's rate and channels, so the design has the same layout as the running
    // chain and AdoptDesign goes slot by slot.
    d.chain.ConfigureAll(static_cast<float>(sampleRate_), static_cast<unsigned>(std::max(channels_, 0)), d.bands.data());
    return design;
}

void EqChainPlugin::applyUpdate(const PreparedUpdate& update) noexcept {
    // The type named here has to be the one prepareUpdate wrapped.
    const auto& d = preparedSettings<EqDesign>(update);
    enable_ = d.enable;
    bands_ = d.bands;
    chain_.AdoptDesign(d.chain);
}

void EqChainPlugin::resetState() noexcept { chain_.ClearMemories(); }

std::unique_ptr<PluginProcessor> MakeEqChainPlugin(const nlohmann::json& params, int sampleRate, int channels) {
    return std::make_unique<EqChainPlugin>(params, sampleRate, channels);
}
