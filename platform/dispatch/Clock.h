#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::dispatch {

// Monotonic time as seen by the dispatch queues. Queues built on a ManualClock never wait on the
// real time, so tests of long timeouts advance the clock instead of sleeping.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // True when the time advances by itself (the queue then waits with a deadline); false when
    // only advance() moves it and wakers tell the queue so.
    virtual bool realTime() const = 0;

    // Called after every change of a manual clock's time, on the thread that changed it.
    using Waker = std::function<void()>;
    virtual std::uint64_t addWaker(Waker waker) = 0;
    virtual void removeWaker(std::uint64_t id) = 0;

    // The process-wide monotonic clock (CLOCK_MONOTONIC).
    static std::shared_ptr<Clock> system();
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1)));

    TimePoint now() const override;
    bool realTime() const override { return false; }
    std::uint64_t addWaker(Waker waker) override;
    void removeWaker(std::uint64_t id) override;

    // Moves time forward and wakes every queue on this clock; work that became due is queued
    // before this returns, so a following sync() on a queue sees it done.
    void advance(Duration by);

private:
    mutable std::mutex mutex_;
    TimePoint now_;
    std::uint64_t nextWakerId_ = 1;
    std::vector<std::pair<std::uint64_t, Waker>> wakers_;
};

}  // namespace vesk::dispatch
