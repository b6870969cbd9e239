#pragma once
#include "audioserver/ExchangeRegion.h"

#include <audiohost/Clock.h>
#include <audiohost/IOClient.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>
#include <sys/types.h>

namespace vesk::audio {

// The server's side of one started IOProc: on each device cycle it collects the client's output
// of the previous cycle (if the client marked it done) and publishes this cycle's input. It never
// waits on the client.
class ExchangeStream final : public audiohost::IOClient {
public:
    // `clock` is the server's host clock; the times handed to the client are on the machine's
    // monotonic time line, which every process shares.
    ExchangeStream(std::unique_ptr<ExchangeRegion> region, pid_t pid, const audiohost::Clock* clock = nullptr);

    bool ioCycle(const audiohost::CycleInfo& cycle, const float* input, float* output) noexcept override;

    ExchangeRegion& region() noexcept { return *region_; }
    pid_t pid() const noexcept { return pid_; }

    struct Counters {
        std::uint64_t cycles = 0;
        std::uint64_t outputNotReady = 0;
        std::uint64_t skipped = 0;
        std::uint64_t torn = 0;
        std::uint64_t wakes = 0;          // the server woke the client's sleeping thread
        std::uint64_t earlyArrivals = 0;  // the client looked before the cycle came
    };
    Counters counters() const noexcept;

    // The latest cycles that went wrong for this stream, oldest first.
    struct Event {
        std::uint64_t cycle = 0;
        std::uint32_t epoch = 0;
        std::uint32_t kind = 0;  // 1 output not ready, 2 cycle missed by the server
    };
    std::vector<Event> events() const;

private:
    std::unique_ptr<ExchangeRegion> region_;
    pid_t pid_;
    const audiohost::Clock* clock_;
    std::uint64_t sequence_ = 0;  // last published; cycle thread only
    std::uint64_t epoch_ = 0;     // timeline epoch of that cycle
    std::uint64_t cycle_ = 0;     // device cycle label of that cycle
    std::atomic<std::uint64_t> cycles_ {0};
    std::atomic<std::uint64_t> outputNotReady_ {0};

    void note(std::uint64_t cycle, std::uint64_t epoch, std::uint32_t kind) noexcept;
    static constexpr std::size_t kEvents = 2048;
    struct StoredEvent {
        std::atomic<std::uint64_t> cycle {0};
        std::atomic<std::uint64_t> epochAndKind {0};
    };
    std::array<StoredEvent, kEvents> events_ {};
    std::atomic<std::uint64_t> eventCount_ {0};
};

}  // namespace vesk::audio
