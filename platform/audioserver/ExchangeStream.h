#pragma once
#include "audioserver/ExchangeRegion.h"

#include <audiohost/IOClient.h>

#include <atomic>
#include <memory>
#include <sys/types.h>

namespace vesk::audio {

// The server's side of one started IOProc: on each device cycle it collects the client's output
// of the previous cycle (if the client marked it done) and publishes this cycle's input. It never
// waits on the client.
class ExchangeStream final : public audiohost::IOClient {
public:
    ExchangeStream(std::unique_ptr<ExchangeRegion> region, pid_t pid);

    bool ioCycle(const audiohost::CycleInfo& cycle, const float* input, float* output) noexcept override;

    ExchangeRegion& region() noexcept { return *region_; }
    pid_t pid() const noexcept { return pid_; }

    struct Counters {
        std::uint64_t cycles = 0;
        std::uint64_t outputNotReady = 0;
        std::uint64_t skipped = 0;
        std::uint64_t torn = 0;
    };
    Counters counters() const noexcept;

private:
    std::unique_ptr<ExchangeRegion> region_;
    pid_t pid_;
    std::uint64_t sequence_ = 0;  // last published; cycle thread only
    std::uint64_t epoch_ = 0;     // timeline epoch of that cycle
    std::atomic<std::uint64_t> cycles_ {0};
    std::atomic<std::uint64_t> outputNotReady_ {0};
};

}  // namespace vesk::audio
