/*
 * Copies a stream's atomics into a report, and finds missed graph cycles by comparing how far the
 * stream's clock moved with the ticks the previous call's frames should have taken.
 */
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

std::uint64_t followGraphClock(pw_stream* stream, GraphClock& clock, std::uint32_t frames, double nodeRate,
                               PipeWireStreamCounters& counters) noexcept {
    pw_time t {};
    if (pw_stream_get_time_n(stream, &t, sizeof t) != 0 || t.rate.num != 1 || !plausibleRate(long(t.rate.denom)) ||
        frames == 0) {
        clock.ticks = 0;
        return 0;
    }
    std::uint64_t missed = 0;
    // With 1024 ticks expected, a move of 3072 passes the limit of 1536 and counts 3072 / 1024 - 1
    // = 2 missed. A clock that went back fails this comparison, so the subtractions after it
    // cannot wrap.
    if (clock.ticks != 0 && clock.expected != 0 && t.ticks > clock.ticks + clock.expected + clock.expected / 2 &&
        t.ticks - clock.ticks <= t.rate.denom) {
        missed = (t.ticks - clock.ticks) / clock.expected - 1;
        counters.graphCyclesMissed.fetch_add(missed, std::memory_order_relaxed);
    }
    clock.ticks = t.ticks;
    // Frames count at the node's rate, ticks at the graph's: 441 frames at 44100 span 480 ticks at
    // 48000.
    clock.expected = std::uint64_t(std::llround(double(frames) * double(t.rate.denom) / nodeRate));
    return missed;
}

}  // namespace vesk::audio
