/*
 * Carries device-rate audio to the 48 kHz adapter and back, returning as many frames as it is
 * given. At 48 kHz the chunks go straight to the adapter. At other rates down_ converts each chunk
 * into in48_, the adapter fills out48_, up_ converts back into outDevice_, and fifo_ evens out the
 * varying number of frames the converters yield. Init sizes the buffers that Process uses and must
 * succeed first, as Process otherwise leaves the output untouched. The adapter is borrowed and
 * must outlive its use here.
 */
#include "RnNoiseSrcBridge.h"

#include <algorithm>
#include <cmath>

#include <samplerate.h>

#include "VeskDsp.h"

namespace {

constexpr const char* kTag = "RNBridge";
constexpr int kRate48k = 48000;
// Slack in the conversion buffers beyond a chunk's nominal length.
constexpr std::size_t kSlackFrames = 256;

// Device frames the two converters together may hold back at most. Measured with the medium sinc
// converter: about 93 frames at rates up to 48 kHz and 93 * rate / 48000 above; the rest is margin.
std::size_t converterPreroll(int sampleRate) {
    // 44100 gives 128 frames, since the factor never drops below 1; 96000 gives 256.
    const double scale = std::max(1.0, static_cast<double>(sampleRate) / kRate48k);
    return static_cast<std::size_t>(std::ceil(128.0 * scale));
}

}  // namespace

RnNoiseSrcBridge::~RnNoiseSrcBridge() { Deinit(); }

// Copes with a half-finished Init, since each converter is deleted only if it exists. The adapter
// is merely forgotten, not reset or deleted.
void RnNoiseSrcBridge::Deinit() noexcept {
    if (down_ != nullptr) src_delete(down_);
    if (up_ != nullptr) src_delete(up_);
    down_ = up_ = nullptr;
    adapter_ = nullptr;
    sampleRate_ = 0;
    channelMode_ = 1;
    initialised_ = false;
    linear_ = false;
    maxFramesIn_ = 0;
    chunkFrames_ = 0;
    preroll_ = 0;
    latencyFrames_ = 0.0;
    in48_ = {};
    out48_ = {};
    outDevice_ = {};
    fifo_ = Ring{};
    underruns_ = 0;
    dropped_ = 0;
}

bool RnNoiseSrcBridge::Init(int sampleRate, int channels, unsigned maxFramesIn, RnNoiseApoProcessor* adapter) {
    Deinit();
    if (adapter == nullptr || sampleRate <= 0) {
        ApoLog_Write(0, kTag, "Init fail: bad args rn=%p fsIn=%d\n", static_cast<void*>(adapter), sampleRate);
        return false;
    }
    const int mode = channels < 2 ? 1 : 2;
    if (!adapter->Configure(kRate48k, mode)) {
        ApoLog_Write(0, kTag, "Init fail: rn->Configure(48k,ch=%d) failed\n", mode);
        return false;
    }
    adapter->SetEnabled(true);
    adapter_ = adapter;
    sampleRate_ = sampleRate;
    channelMode_ = mode;
    // Recorded and logged here, but no limit on the block length, because Process cuts blocks to
    // chunkFrames_.
    maxFramesIn_ = maxFramesIn == 0 ? 2048 : maxFramesIn;
    const std::size_t d = static_cast<std::size_t>(mode);

    if (sampleRate == kRate48k) {
        chunkFrames_ = kChunk48;
        adapter->ReserveTempFrames(kChunk48);
        latencyFrames_ = static_cast<double>(RnNoiseApoProcessor::kLatencyFrames);
        initialised_ = true;
        ApoLog_Write(2, kTag, "Init OK: fsIn=%d ch=%d maxFramesIn=%u\n", sampleRate, mode, maxFramesIn_);
        return true;
    }

    // A chunk's 48 kHz equivalent, with a few frames of conversion jitter, fits one adapter call.
    const double toDevice = static_cast<double>(sampleRate) / kRate48k;
    // The lower bound of 1 matters at very low rates, where the product can round down to 0 and
    // the loop in Process would never advance.
    chunkFrames_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor((kChunk48 - 16) * toDevice)));
    preroll_ = converterPreroll(sampleRate);
    // At 44100 Hz this is 128 + 960 * 0.91875 = 1010 device frames, at 96000 Hz 256 + 1920 = 2176.
    latencyFrames_ = static_cast<double>(preroll_) + RnNoiseApoProcessor::kLatencyFrames * toDevice;
    in48_.assign((kChunk48 + kSlackFrames) * d, 0.0f);
    out48_.assign((kChunk48 + kSlackFrames) * d, 0.0f);
    outDevice_.assign((chunkFrames_ + kSlackFrames) * d, 0.0f);
    // Matches the frame capacity of in48_, so whatever the first converter can produce fits the
    // scratch; a longer block would come back from the adapter unprocessed.
    adapter->ReserveTempFrames(kChunk48 + kSlackFrames);
    if (!fifo_.init((preroll_ + chunkFrames_ + 2 * kSlackFrames) * d)) {
        Deinit();
        return false;
    }

    int error = 0;
    down_ = src_new(SRC_SINC_MEDIUM_QUALITY, mode, &error);
    int type = SRC_SINC_MEDIUM_QUALITY;
    if (down_ == nullptr) {
        ApoLog_Write(0, kTag, "src_new(down, SINC_MEDIUM) failed err=%d (%s); fallback to SRC_LINEAR\n", error,
                     src_strerror(error));
        down_ = src_new(SRC_LINEAR, mode, &error);
        type = SRC_LINEAR;
        if (down_ == nullptr) {
            ApoLog_Write(0, kTag, "Init fail: src_new(down, LINEAR) err=%d (%s)\n", error, src_strerror(error));
            Deinit();
            return false;
        }
    }
    // Takes the type that down_ ended up with, so a fallback to linear applies in both directions.
    up_ = src_new(type, mode, &error);
    if (up_ == nullptr) {
        ApoLog_Write(0, kTag, "Init fail: src_new(up) err=%d (%s)\n", error, src_strerror(error));
        Deinit();
        return false;
    }
    linear_ = type == SRC_LINEAR;
    initialised_ = true;
    // The converters hold back some of their first input; without this stock the first calls would
    // run short and the delay would not match latencyFrames_.
    fifo_.pushZeros(preroll_ * d);
    ApoLog_Write(2, kTag, "Init OK: fsIn=%d ch=%d maxFramesIn=%u\n", sampleRate, mode, maxFramesIn_);
    return true;
}

void RnNoiseSrcBridge::RestartStream() noexcept {
    if (!initialised_) return;
    if (down_ != nullptr) src_reset(down_);
    if (up_ != nullptr) src_reset(up_);
    // The FIFO and the adapter both get their pre-roll back, so the delay after a restart is again
    // latencyFrames_.
    fifo_.reset();
    fifo_.pushZeros(preroll_ * static_cast<std::size_t>(channelMode_));
    adapter_->RestartStream();
}

bool RnNoiseSrcBridge::ProcessInplace(float* buffer, unsigned frames, unsigned channels) noexcept {
    if (!initialised_ || adapter_ == nullptr || buffer == nullptr) return false;
    // A channel count other than the configured one leaves the buffer untouched yet still returns
    // true.
    if (channels != static_cast<unsigned>(channelMode_) || frames == 0) return true;
    Process(buffer, buffer, frames);
    return true;
}

void RnNoiseSrcBridge::Process(const float* input, float* output, std::size_t frames) noexcept {
    if (!initialised_ || input == nullptr || output == nullptr) return;
    const std::size_t d = static_cast<std::size_t>(channelMode_);
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(chunkFrames_, frames - done);
        processChunk(input + done * d, output + done * d, n);
        done += n;
    }
}

bool RnNoiseSrcBridge::convert(SRC_STATE_tag* state, double ratio, const float* in, std::size_t inFrames, float* out,
                               std::size_t outCapacityFrames, std::size_t& produced) noexcept {
    const std::size_t d = static_cast<std::size_t>(channelMode_);
    produced = 0;
    while (inFrames > 0) {
        SRC_DATA data{};
        data.data_in = in;
        data.input_frames = static_cast<long>(inFrames);
        data.data_out = out + produced * d;
        data.output_frames = static_cast<long>(outCapacityFrames - produced);
        // The stream goes on after this block, so the converter keeps its tail for the next call
        // instead of flushing it.
        data.end_of_input = 0;
        data.src_ratio = ratio;
        if (src_process(state, &data) != 0) return false;
        produced += static_cast<std::size_t>(data.output_frames_gen);
        const auto used = static_cast<std::size_t>(data.input_frames_used);
        in += used * d;
        inFrames -= used;
        // Without this exit a full output buffer would loop for ever, as inFrames would no longer
        // shrink.
        if (used == 0 && data.output_frames_gen == 0) {
            dropped_ += inFrames;  // no room left: cannot happen with the buffers sized at Init
            break;
        }
    }
    return true;
}

void RnNoiseSrcBridge::processChunk(const float* input, float* output, std::size_t frames) noexcept {
    const std::size_t d = static_cast<std::size_t>(channelMode_);
    if (sampleRate_ == kRate48k) {
        adapter_->ProcessInterleaved(input, output, frames, static_cast<unsigned>(d));
        return;
    }
    // down_ raises the rate when the device is slower than 48 kHz: at 44100 Hz the ratio is about
    // 1.088, so 441 frames become about 480.
    const double ratio = static_cast<double>(kRate48k) / sampleRate_;
    std::size_t frames48 = 0;
    if (!convert(down_, ratio, input, frames, in48_.data(), in48_.size() / d, frames48)) {
        if (input != output) std::copy(input, input + frames * d, output);
        return;
    }
    adapter_->ProcessInterleaved(in48_.data(), out48_.data(), frames48, static_cast<unsigned>(d));
    std::size_t framesOut = 0;
    if (!convert(up_, 1.0 / ratio, out48_.data(), frames48, outDevice_.data(), outDevice_.size() / d, framesOut)) {
        if (input != output) std::copy(input, input + frames * d, output);
        return;
    }
    if (!fifo_.push(outDevice_.data(), framesOut * d)) dropped_ += framesOut;

    const std::size_t wanted = frames * d;
    // A short FIFO is drained completely, so real samples come first and silence fills only the
    // end of the block.
    const std::size_t available = std::min(fifo_.size(), wanted);
    fifo_.pop(output, available);
    if (available < wanted) {
        std::fill(output + available, output + wanted, 0.0f);
        underruns_ += (wanted - available) / d;
    }
}
