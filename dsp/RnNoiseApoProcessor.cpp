/*
 * Denoises float audio in blocks of any length by placing ring buffers on both sides of a
 * fixed-frame denoiser. ProcessInterleaved scales the first one or two channels into scratch,
 * queues them, lets produceFrames run the complete frames, then takes samples back from the output
 * rings. Configure must succeed and ReserveTempFrames must size the scratch before anything is
 * denoised; until then blocks are copied through. The rings take no lock, so processing and
 * restarting belong on one thread.
 */
#include "RnNoiseApoProcessor.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

#include "rnnoise.h"

namespace {

constexpr float kScale = 32768.0f;

// RNNoise builds shared tables (FFT twiddles, windows) on the first frame any state runs, without
// a lock. Build them once here, on the creating thread, so no audio thread ever allocates them
// and two threads creating stages at once cannot race on them.
void buildSharedTablesOnce() {
    static std::once_flag once;
    // An exception leaves the flag unset, so a failed allocation here passes out of Configure and
    // the next Configure tries again.
    std::call_once(once, [] {
        DenoiseState* st = rnnoise_create(nullptr);
        if (st == nullptr) throw std::bad_alloc();
        float frame[RnNoiseApoProcessor::kFrame] = {};
        float out[RnNoiseApoProcessor::kFrame];
        rnnoise_process_frame(st, out, frame);
        rnnoise_destroy(st);
    });
}

}  // namespace

bool Ring::init(std::size_t capacity) {
    reset();
    storage_.clear();
    if (capacity == 0) return false;
    try {
        storage_.assign(capacity, 0.0f);
    } catch (const std::bad_alloc&) {
        storage_.clear();
        return false;
    }
    return true;
}

bool Ring::push(const float* samples, std::size_t n) noexcept {
    if (n == 0 || samples == nullptr) return true;
    if (storage_.empty() || n > free()) return false;
    const std::size_t cap = storage_.size();
    // The copy splits where the storage ends. With capacity 2880 and write_ at 2700, 480 samples
    // become 180 at the end and 300 at the start, and write_ moves to 300.
    const std::size_t first = std::min(n, cap - write_);
    std::copy(samples, samples + first, storage_.data() + write_);
    std::copy(samples + first, samples + n, storage_.data());
    write_ = (write_ + n) % cap;
    count_ += n;
    return true;
}

bool Ring::pushZeros(std::size_t n) noexcept {
    if (n == 0) return true;
    if (storage_.empty() || n > free()) return false;
    const std::size_t cap = storage_.size();
    const std::size_t first = std::min(n, cap - write_);
    std::fill(storage_.data() + write_, storage_.data() + write_ + first, 0.0f);
    std::fill(storage_.data(), storage_.data() + (n - first), 0.0f);
    write_ = (write_ + n) % cap;
    count_ += n;
    return true;
}

bool Ring::pop(float* dest, std::size_t n) noexcept {
    if (n == 0) return true;
    // A ring without storage has count_ 0, so this test also keeps the modulo below from dividing
    // by zero.
    if (n > count_ || dest == nullptr) return false;
    const std::size_t cap = storage_.size();
    const std::size_t first = std::min(n, cap - read_);
    std::copy(storage_.data() + read_, storage_.data() + read_ + first, dest);
    std::copy(storage_.data(), storage_.data() + (n - first), dest + first);
    read_ = (read_ + n) % cap;
    count_ -= n;
    return true;
}

bool Ring::pop1(float* sample) noexcept {
    if (count_ == 0) return false;
    *sample = storage_[read_];
    read_ = (read_ + 1) % storage_.size();
    --count_;
    return true;
}

RnNoiseApoProcessor::~RnNoiseApoProcessor() { destroyStates(); }

void RnNoiseApoProcessor::destroyStates() noexcept {
    for (auto*& st : states_) {
        if (st != nullptr) rnnoise_destroy(st);
        st = nullptr;
    }
}

// The scratch is zeroed but keeps its length, so an earlier ReserveTempFrames still holds after
// Configure. The enable flag and the loss counters also survive.
void RnNoiseApoProcessor::Reset() noexcept {
    destroyStates();
    configured_ = false;
    primed_ = false;
    vadProbability_ = 0.0f;
    vadSmooth_ = 0.0f;
    inLeft_.reset();
    inRight_.reset();
    outLeft_.reset();
    outRight_.reset();
    std::fill(scratchLeft_.begin(), scratchLeft_.end(), 0.0f);
    std::fill(scratchRight_.begin(), scratchRight_.end(), 0.0f);
}

bool RnNoiseApoProcessor::Configure(int sampleRate, int channels) {
    // Refused before Reset, so a wrong rate leaves a running configuration as it was.
    if (sampleRate != 48000) return false;
    channelMode_ = channels < 2 ? 1 : 2;
    Reset();
    buildSharedTablesOnce();
    for (int c = 0; c < channelMode_; ++c) {
        states_[c] = rnnoise_create(nullptr);
        if (states_[c] == nullptr) {
            Reset();
            return false;
        }
    }
    for (Ring* ring : {&inLeft_, &inRight_, &outLeft_, &outRight_}) {
        if (!ring->init(kRingCapacity)) {
            Reset();
            return false;
        }
    }
    configured_ = true;
    // Comes after init because pushZeros refuses a ring without storage.
    RestartStream();
    return true;
}

void RnNoiseApoProcessor::ReserveTempFrames(std::size_t frames) {
    const std::size_t n = std::max(frames, kFrame);
    scratchLeft_.assign(n, 0.0f);
    scratchRight_.assign(n, 0.0f);
}

void RnNoiseApoProcessor::RestartStream() noexcept {
    inLeft_.reset();
    inRight_.reset();
    outLeft_.reset();
    outRight_.reset();
    // A first call of 959 samples completes one frame, whose output is discarded, and takes 959 of
    // these 960 zeros, so one is left. The next input sample completes the second frame.
    outLeft_.pushZeros(kLatencyFrames);
    outRight_.pushZeros(kLatencyFrames);
    primed_ = false;
}

void RnNoiseApoProcessor::produceFrames() noexcept {
    // Room is checked before the input is popped, so a full output ring leaves the frame queued
    // instead of losing its result.
    while (inLeft_.size() >= kFrame && outLeft_.free() >= kFrame) {
        inLeft_.pop(frameIn_, kFrame);
        float p = rnnoise_process_frame(states_[0], frameOut_, frameIn_);
        if (primed_ && !outLeft_.push(frameOut_, kFrame)) overflows_ += kFrame;
        if (channelMode_ == 2) {
            if (!inRight_.pop(frameIn_, kFrame)) std::fill(frameIn_, frameIn_ + kFrame, 0.0f);
            const float pr = rnnoise_process_frame(states_[1], frameOut_, frameIn_);
            if (primed_ && !outRight_.push(frameOut_, kFrame)) overflows_ += kFrame;
            p = std::max(p, pr);
        }
        // A NaN let into the running average would stay there for good, so such a frame leaves
        // both readings alone. From 0, frames with probability 1 give 0.2, 0.36, then 0.488.
        if (std::isfinite(p)) {
            vadProbability_ = std::clamp(p, 0.0f, 1.0f);
            vadSmooth_ = 0.8f * vadSmooth_ + 0.2f * vadProbability_;
        }
        // Set after both channels have run, so left and right discard the same frame.
        primed_ = true;
    }
}

void RnNoiseApoProcessor::ProcessInterleaved(const float* input, float* output, std::size_t frames,
                                             unsigned channels) noexcept {
    if (input == nullptr || output == nullptr || frames == 0 || channels == 0) return;
    if (!configured_ || !enabled_ || scratchLeft_.size() < frames) {
        if (input != output) std::copy(input, input + frames * channels, output);
        return;
    }
    const bool stereo = channelMode_ == 2 && channels >= 2;
    for (std::size_t i = 0; i < frames; ++i) scratchLeft_[i] = input[i * channels] * kScale;
    // A push that does not fit is refused whole, so the entire block counts as lost for this
    // channel.
    if (!inLeft_.push(scratchLeft_.data(), frames)) overflows_ += frames;
    if (stereo) {
        for (std::size_t i = 0; i < frames; ++i) scratchRight_[i] = input[i * channels + 1] * kScale;
        if (!inRight_.push(scratchRight_.data(), frames)) overflows_ += frames;
    }

    // Runs before the pops so that frames completed by this block can already serve it.
    produceFrames();

    for (std::size_t i = 0; i < frames; ++i) {
        float* frame = output + i * channels;
        const float* in = input + i * channels;
        float s = 0.0f;
        if (!outLeft_.pop1(&s)) ++underruns_;
        frame[0] = std::clamp(s / kScale, -1.0f, 1.0f);
        if (channels >= 2) {
            if (stereo) {
                s = 0.0f;
                if (!outRight_.pop1(&s)) ++underruns_;
                frame[1] = std::clamp(s / kScale, -1.0f, 1.0f);
            } else {
                frame[1] = in[1];
            }
        }
        for (unsigned c = 2; c < channels; ++c) frame[c] = in[c];
    }
}
