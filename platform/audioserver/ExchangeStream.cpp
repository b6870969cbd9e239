#include "audioserver/ExchangeStream.h"

#include <cstring>

namespace vesk::audio {

ExchangeStream::ExchangeStream(std::unique_ptr<ExchangeRegion> region, pid_t pid)
    : region_(std::move(region)), pid_(pid) {}

bool ExchangeStream::ioCycle(const audiohost::CycleInfo& cycle, const float* input, float* output) noexcept {
    const StreamGeometry& g = region_->geometry();
    bool ready = true;
    // The previous cycle's output is due now. Before the first cycle nothing is owed, and output
    // made for the previous timeline (before a rate change) is dropped, not played late.
    if (sequence_ != 0) {
        const float* out = region_->readyOutput(sequence_);
        if (out == nullptr) {
            ready = false;
            outputNotReady_.fetch_add(1, std::memory_order_relaxed);
        } else if (output != nullptr && cycle.epoch == epoch_ && g.outputChannels == cycle.outputChannels &&
                   g.frames == cycle.frames) {
            std::memcpy(output, out, std::size_t(g.frames) * g.outputChannels * sizeof(float));
        }
    }
    if (cycle.epoch != epoch_) region_->setEpoch(static_cast<std::uint32_t>(cycle.epoch));
    epoch_ = cycle.epoch;

    // Clients see input at N-B and their output played at N+B: it is mixed one cycle later.
    const double period = cycle.sampleRate > 0 ? cycle.frames / cycle.sampleRate * 1e9 : 0.0;
    ExchangeCycleInfo info;
    info.deviceCycle = cycle.cycle;
    info.epoch = static_cast<std::uint32_t>(cycle.epoch);
    info.frames = cycle.frames;
    info.sampleRate = cycle.sampleRate;
    info.rateScalar = 1.0;
    info.nowSampleTime = cycle.outputSampleTime;
    info.nowHostTime = cycle.hostTime;
    info.inputSampleTime = cycle.inputSampleTime;
    info.inputHostTime = cycle.hostTime - static_cast<std::uint64_t>(period);
    info.outputSampleTime = cycle.outputSampleTime + cycle.frames;
    info.outputHostTime = cycle.hostTime + static_cast<std::uint64_t>(period);
    const bool inputFits = input != nullptr && g.inputChannels == cycle.inputChannels && g.frames == cycle.frames;
    region_->publish(++sequence_, info, inputFits ? input : nullptr);
    cycles_.fetch_add(1, std::memory_order_relaxed);
    return ready;
}

ExchangeStream::Counters ExchangeStream::counters() const noexcept {
    Counters c;
    c.cycles = cycles_.load(std::memory_order_relaxed);
    c.outputNotReady = outputNotReady_.load(std::memory_order_relaxed);
    auto& h = const_cast<ExchangeRegion&>(*region_).header();
    c.skipped = h.skipped.load(std::memory_order_relaxed);
    c.torn = h.torn.load(std::memory_order_relaxed);
    return c;
}

}  // namespace vesk::audio
