#pragma once
#include "DispatchQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vesk::dispatch {

// A one-shot or repeating timer whose handler runs on a queue. Fires missed while the queue was
// busy (or while a manual clock jumped) are coalesced into one. Cancelling, rescheduling or
// destroying the timer stops fires that are not yet running.
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
public:
    using Duration = Clock::Duration;

    static std::shared_ptr<DispatchTimer> create(std::shared_ptr<DispatchQueue> queue,
                                                 std::function<void()> handler);
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // First fire after firstDelay, then every interval; an interval of zero or less fires once.
    void schedule(Duration firstDelay, Duration interval = Duration::zero());
    void cancel();
    bool isCancelled() const;

private:
    DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::function<void()> handler);
    void arm(Clock::TimePoint deadline, std::uint64_t generation);
    void fire(Clock::TimePoint planned, std::uint64_t generation);

    const std::shared_ptr<DispatchQueue> queue_;
    const std::function<void()> handler_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    Duration interval_{0};
    bool cancelled_ = false;
};

}  // namespace vesk::dispatch
