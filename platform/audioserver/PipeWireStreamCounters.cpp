#include "audioserver/PipeWireStreamCounters.h"

#include "audioserver/PipeWireConnection.h"

#include <cmath>

namespace vesk::audio {

void PipeWireStreamCounters::report(PipeWireCounters& c) const {
    c.processCalls = processCalls.load();
    c.frames = frames.load();
    c.cpuNs = cpuNs.load();
    c.underflows = underflows.load();
    c.overflows = overflows.load();
    c.quantumFrames = quantum.load();
    c.droppedFrames = dropped.load();
    c.droppedBlocks = droppedBlocks.load();
    c.graphCyclesMissed = graphCyclesMissed.load();
    c.noBuffer = noBuffer.load();
    c.restarts = restarts.load();
}

void followGraphClock(pw_stream* stream, GraphClock& clock, std::uint32_t frames, double nodeRate,
                      PipeWireStreamCounters& counters) noexcept {
    pw_time t {};
    if (pw_stream_get_time_n(stream, &t, sizeof t) != 0 || t.rate.num != 1 || !plausibleRate(long(t.rate.denom)) ||
        frames == 0) {
        clock.ticks = 0;
        return;
    }
    if (clock.ticks != 0 && clock.expected != 0 && t.ticks > clock.ticks + clock.expected + clock.expected / 2 &&
        t.ticks - clock.ticks <= t.rate.denom)
        counters.graphCyclesMissed.fetch_add((t.ticks - clock.ticks) / clock.expected - 1, std::memory_order_relaxed);
    clock.ticks = t.ticks;
    clock.expected = std::uint64_t(std::llround(double(frames) * double(t.rate.denom) / nodeRate));
}

}  // namespace vesk::audio
