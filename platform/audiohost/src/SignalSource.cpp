/*
 * Produces interleaved float audio for a simulated input. A factory picks a source by the
 * configured kind, prepare() turns the configuration and rate into per-frame state, and render()
 * advances that state from block to block. prepare() has to run before the first render(), and a
 * later call starts the signal again from its beginning. The WAV source keeps the decoded file
 * apart from its resampled copy, so each new rate is converted from the original.
 */
#include "SignalSource.h"

#include <samplerate.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>

namespace vesk::audiohost {

namespace {

constexpr double kTwoPi = 6.283185307179586;

class SineSource final : public SignalSource {
public:
    SineSource(const SourceConfig& c, UInt32 channels) : config_(c), channels_(channels) {}
    void prepare(double rate) override {
        // Phase advance per frame in radians: 440 Hz at 48000 Hz gives about 0.0576.
        step_ = kTwoPi * config_.frequency / rate;
        phase_ = 0.0;
    }
    void render(float* out, UInt32 frames) noexcept override {
        for (UInt32 i = 0; i < frames; ++i) {
            const float v = float(config_.amplitude * std::sin(phase_));
            for (UInt32 c = 0; c < channels_; ++c) *out++ = v;
            phase_ += step_;
            // Wrapping keeps the phase small, so precision does not fade over a long run. One
            // subtraction is enough as long as the step is below a full turn, that is, the
            // frequency is below the sample rate.
            if (phase_ >= kTwoPi) phase_ -= kTwoPi;
        }
    }

private:
    SourceConfig config_;
    UInt32 channels_;
    double step_ = 0.0, phase_ = 0.0;
};

class NoiseSource final : public SignalSource {
public:
    NoiseSource(const SourceConfig& c, UInt32 channels) : config_(c), channels_(channels) {}
    // Xorshift never leaves zero once its state is zero, so a seed of 0 is replaced by a fixed
    // one. The same seed repeats the same noise after every prepare().
    void prepare(double) override { state_ = config_.seed == 0 ? 0x9E3779B9u : config_.seed; }
    void render(float* out, UInt32 frames) noexcept override {
        for (UInt32 i = 0; i < frames * channels_; ++i) {
            state_ ^= state_ << 13;  // xorshift32
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            // Maps the state onto the amplitude range: 1 lands just above -1.0 and 4294967295 on
            // exactly 1.0. Unlike the sine, each channel draws its own value.
            out[i] = float(config_.amplitude * (double(state_) / 2147483647.5 - 1.0));
        }
    }

private:
    SourceConfig config_;
    UInt32 channels_;
    UInt32 state_ = 1;
};

class SilenceSource final : public SignalSource {
public:
    explicit SilenceSource(UInt32 channels) : channels_(channels) {}
    void prepare(double) override {}
    void render(float* out, UInt32 frames) noexcept override { std::memset(out, 0, sizeof(float) * frames * channels_); }

private:
    UInt32 channels_;
};

// A single-sample click at the start of every interval.
class ClickSource final : public SignalSource {
public:
    ClickSource(const SourceConfig& c, UInt32 channels) : config_(c), channels_(channels) {}
    void prepare(double rate) override {
        // 500 ms at 48000 Hz gives 24000 frames. The minimum of 1 keeps the modulo in render()
        // from dividing by zero when the interval rounds to nothing.
        interval_ = std::max<UInt64>(1, UInt64(std::llround(config_.intervalMs * rate / 1000.0)));
        position_ = 0;
    }
    void render(float* out, UInt32 frames) noexcept override {
        for (UInt32 i = 0; i < frames; ++i) {
            const float v = (position_ % interval_ == 0) ? float(config_.amplitude) : 0.0f;
            for (UInt32 c = 0; c < channels_; ++c) *out++ = v;
            ++position_;
        }
    }

private:
    SourceConfig config_;
    UInt32 channels_;
    UInt64 interval_ = 1, position_ = 0;
};

class WavSource final : public SignalSource {
public:
    WavSource(const SourceConfig& c, UInt32 channels) : config_(c), channels_(channels) {}
    // Read once at the file's own rate; prepare() resamples.
    bool load(std::string& error) { return readWavFile(config_.path.string(), channels_, original_, fileRate_, error); }
    void prepare(double rate) override {
        std::string error;
        // A failed conversion leaves no frames, which render() plays as silence.
        if (!resampleFrames(original_, channels_, fileRate_, rate, frames_, error)) frames_.clear();
        position_ = 0;
    }
    void render(float* out, UInt32 frames) noexcept override {
        const size_t total = frames_.size() / channels_;
        for (UInt32 i = 0; i < frames; ++i) {
            // With 3 frames and looping the order is 0, 1, 2, 0, 1; without looping silence
            // follows frame 2. An empty file skips the wrap and stays silent.
            if (position_ >= total && config_.loop && total > 0) position_ = 0;
            if (position_ < total) std::memcpy(out, &frames_[position_ * channels_], sizeof(float) * channels_);
            else std::memset(out, 0, sizeof(float) * channels_);
            out += channels_;
            ++position_;
        }
    }

private:
    SourceConfig config_;
    UInt32 channels_;
    std::vector<float> original_;
    double fileRate_ = 0.0;
    std::vector<float> frames_;
    size_t position_ = 0;
};

}  // namespace

// On failure `frames` and `fileRate` keep their former values, since both are written after the
// last check.
bool readWavFile(const std::string& path, UInt32 channels, std::vector<float>& frames, double& fileRate,
                 std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // There is no handle after a failed open, so the library is asked for its last general
        // error.
        error = "cannot open " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
        sf_close(file);
        error = "cannot read " + path;
        return false;
    }
    std::vector<float> raw(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, raw.data(), info.frames);
    sf_close(file);
    // A short read keeps the frames that did arrive, and an error result counts as none.
    const size_t n = got > 0 ? size_t(got) : 0;
    frames.assign(n * channels, 0.0f);
    for (size_t i = 0; i < n; ++i)
        for (UInt32 c = 0; c < channels; ++c) {
            if (info.channels == 1) frames[i * channels + c] = raw[i];
            else if (int(c) < info.channels) frames[i * channels + c] = raw[i * size_t(info.channels) + c];
        }
    fileRate = info.samplerate;
    return true;
}

bool resampleFrames(const std::vector<float>& in, UInt32 channels, double from, double to, std::vector<float>& out,
                    std::string& error) {
    const size_t n = in.size() / channels;
    // An empty input succeeds with an empty result before the division by `from`, which may still
    // be 0 then.
    if (n == 0 || from == to) {
        out = in;
        return true;
    }
    const double ratio = to / from;
    // Exactly the converted duration, so that a looped file keeps its period.
    const size_t want = std::max<size_t>(1, size_t(std::llround(double(n) * ratio)));
    // 44100 frames from 44100 to 48000 Hz need room for 48000. Working in a local buffer leaves
    // `out` untouched when the conversion fails.
    std::vector<float> result(want * channels, 0.0f);
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = long(n);
    data.data_out = result.data();
    data.output_frames = long(result.size() / channels);
    data.src_ratio = ratio;
    data.end_of_input = 1;
    const int rc = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, int(channels));
    if (rc != 0) {
        error = std::string("resampling failed: ") + src_strerror(rc);
        return false;
    }
    out = std::move(result);  // frames the converter did not fill stay silent
    return true;
}

std::unique_ptr<SignalSource> SignalSource::create(const SourceConfig& config, UInt32 channels, std::string& error) {
    switch (config.kind) {
        case SourceConfig::Kind::Sine:
            return std::make_unique<SineSource>(config, channels);
        case SourceConfig::Kind::Noise:
            return std::make_unique<NoiseSource>(config, channels);
        case SourceConfig::Kind::Silence:
            return std::make_unique<SilenceSource>(channels);
        case SourceConfig::Kind::Clicks:
            return std::make_unique<ClickSource>(config, channels);
        case SourceConfig::Kind::Wav: {
            auto wav = std::make_unique<WavSource>(config, channels);
            // Loading comes before the source is handed out, so prepare() already has the samples
            // and their rate.
            if (!wav->load(error)) return nullptr;
            return wav;
        }
    }
    error = "unknown source";
    return nullptr;
}

}  // namespace vesk::audiohost
