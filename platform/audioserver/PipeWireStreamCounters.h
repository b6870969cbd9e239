// What a PipeWire stream's process calls count, and the graph clock they follow to find the cycles
// the graph ran without them. Written by PipeWire's data thread (relaxed atomics, nothing else),
// read by the event thread when the server reports its counters.
#pragma once

#include "audioserver/PipeWireBackend.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace vesk::audio {

// The process callbacks' thread CPU time is a system call: one call in this many is measured.
constexpr std::uint64_t kCpuSampleEvery = 64;

inline std::uint64_t threadCpuNs() noexcept {
    // Not served by the vDSO: called only on the sampled process calls.
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000 + std::uint64_t(ts.tv_nsec);
}

inline std::uint64_t monotonicNs() noexcept {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000 + std::uint64_t(ts.tv_nsec);
}

struct PipeWireStreamCounters {
    std::atomic<std::uint64_t> processCalls {0}, frames {0}, cpuNs {0}, underflows {0}, overflows {0}, quantum {0},
        dropped {0}, droppedBlocks {0}, graphCyclesMissed {0}, noBuffer {0}, restarts {0};

    // Event thread: the figures every stream has, into the server's report.
    void report(PipeWireCounters& c) const;
};

// Data thread: the graph's clock as the stream's process calls see it. A clock that moved by more
// than the quantum of the previous call means the graph ran cycles without this stream; one that
// moved back or by more than a second is another driver's (the graph was rearranged), not a miss.
struct GraphClock {
    std::uint64_t ticks = 0;     // the graph's clock position at the previous call; 0: none yet
    std::uint64_t expected = 0;  // ticks the previous call's quantum spans
};

// The cycles missed since the previous call (also counted in `graphCyclesMissed`).
std::uint64_t followGraphClock(pw_stream* stream, GraphClock& clock, std::uint32_t frames, double nodeRate,
                               PipeWireStreamCounters& counters) noexcept;

}  // namespace vesk::audio
