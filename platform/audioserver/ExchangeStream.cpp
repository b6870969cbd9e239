#include "audioserver/ExchangeStream.h"

#include <cstring>

namespace vesk::audio {

ExchangeStream::ExchangeStream(std::unique_ptr<ExchangeRegion> region, pid_t pid, const audiohost::Clock* clock)
    : region_(std::move(region)), pid_(pid), clock_(clock) {}

bool ExchangeStream::ioCycle(const audiohost::CycleInfo& cycle, const float* input, float* output) noexcept {
    const StreamGeometry& g = region_->geometry();
    bool ready = true;
    // The output the client made in the previous cycle is due now. Before the first cycle nothing
    // is owed, and output made for the previous time line (before a rate change) is dropped. When
    // the device missed cycles in between (a late wake-up), nobody asked for this cycle's output:
    // it is not ready, and what the client made for the missed cycle would land a cycle late.
    if (sequence_ != 0 && cycle.epoch == epoch_) {
        for (std::uint64_t missed = cycle_ + 1; missed < cycle.cycle && missed < cycle_ + 1 + kEvents; ++missed)
            note(missed, cycle.epoch, 2);
        const float* out = cycle.cycle == cycle_ + 1 ? region_->readyOutput(sequence_) : nullptr;
        if (out == nullptr) {
            ready = false;
            outputNotReady_.fetch_add(1, std::memory_order_relaxed);
            note(cycle.cycle, cycle.epoch, 1);
        } else if (output != nullptr && g.outputChannels == cycle.outputChannels && g.frames == cycle.frames) {
            std::memcpy(output, out, std::size_t(g.frames) * g.outputChannels * sizeof(float));
        }
    }
    if (cycle.epoch != epoch_) region_->setEpoch(static_cast<std::uint32_t>(cycle.epoch));
    epoch_ = cycle.epoch;
    cycle_ = cycle.cycle;

    // Clients see input at N-B and their output played at N+B: it is mixed one cycle later.
    const double period = cycle.sampleRate > 0 ? cycle.frames / cycle.sampleRate * 1e9 : 0.0;
    ExchangeCycleInfo info;
    info.deviceCycle = cycle.cycle;
    info.epoch = static_cast<std::uint32_t>(cycle.epoch);
    info.frames = cycle.frames;
    info.sampleRate = cycle.sampleRate;
    info.rateScalar = 1.0;
    info.nowSampleTime = cycle.outputSampleTime;
    const std::uint64_t now = clock_ != nullptr ? clock_->monotonicAt(cycle.hostTime) : cycle.hostTime;
    info.nowHostTime = now;
    info.inputSampleTime = cycle.inputSampleTime;
    info.inputHostTime = now - static_cast<std::uint64_t>(period);
    info.outputSampleTime = cycle.outputSampleTime + cycle.frames;
    info.outputHostTime = now + static_cast<std::uint64_t>(period);
    // The deadline the client sleeps to before it looks for the next cycle.
    info.nextHostTime = period > 0 ? now + static_cast<std::uint64_t>(period) : 0;
    const bool inputFits = input != nullptr && g.inputChannels == cycle.inputChannels && g.frames == cycle.frames;
    region_->publish(++sequence_, info, inputFits ? input : nullptr);
    cycles_.fetch_add(1, std::memory_order_relaxed);
    return ready;
}

void ExchangeStream::note(std::uint64_t cycle, std::uint64_t epoch, std::uint32_t kind) noexcept {
    std::uint64_t n = eventCount_.load(std::memory_order_relaxed);
    StoredEvent& e = events_[n % kEvents];
    e.cycle.store(cycle, std::memory_order_relaxed);
    e.epochAndKind.store((epoch << 8) | kind, std::memory_order_relaxed);
    eventCount_.store(n + 1, std::memory_order_release);
}

std::vector<ExchangeStream::Event> ExchangeStream::events() const {
    std::uint64_t n = eventCount_.load(std::memory_order_acquire);
    std::uint64_t first = n > kEvents ? n - kEvents : 0;
    std::vector<Event> out;
    out.reserve(n - first);
    for (std::uint64_t i = first; i < n; ++i) {
        const StoredEvent& e = events_[i % kEvents];
        std::uint64_t ek = e.epochAndKind.load(std::memory_order_relaxed);
        out.push_back({e.cycle.load(std::memory_order_relaxed), static_cast<std::uint32_t>(ek >> 8),
                       static_cast<std::uint32_t>(ek & 0xFF)});
    }
    return out;
}

ExchangeStream::Counters ExchangeStream::counters() const noexcept {
    Counters c;
    c.cycles = cycles_.load(std::memory_order_relaxed);
    c.outputNotReady = outputNotReady_.load(std::memory_order_relaxed);
    auto& h = const_cast<ExchangeRegion&>(*region_).header();
    c.skipped = h.skipped.load(std::memory_order_relaxed);
    c.torn = h.torn.load(std::memory_order_relaxed);
    c.wakes = region_->wakesIssued();
    c.earlyArrivals = h.earlyArrivals.load(std::memory_order_relaxed);
    return c;
}

}  // namespace vesk::audio
