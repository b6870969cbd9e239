/*
 * Supplies time to dispatch queues, either from the steady clock or from a value that moves only
 * on advance(). A manual clock guards its time and wakers with one mutex; advance() updates the
 * time and copies the wakers under that lock, then calls the copies after releasing it.
 */
#include "Clock.h"

#include <algorithm>

namespace vesk::dispatch {

namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() const override {
        return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
    }
    bool realTime() const override { return true; }
    // Nothing is registered, and 0 never matches a manual clock's id, since those start at 1.
    std::uint64_t addWaker(Waker) override { return 0; }
    void removeWaker(std::uint64_t) override {}
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

std::uint64_t ManualClock::addWaker(Waker waker) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = nextWakerId_++;
    wakers_.emplace_back(id, std::move(waker));
    return id;
}

void ManualClock::removeWaker(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(wakers_, [id](const auto& entry) { return entry.first == id; });
}

void ManualClock::advance(Duration by) {
    std::vector<Waker> toCall;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A zero or negative step leaves the time alone, so it never runs backwards, but the
        // wakers are still called.
        if (by > Duration::zero()) now_ += by;
        toCall.reserve(wakers_.size());
        for (const auto& entry : wakers_) toCall.push_back(entry.second);
    }
    // Outside the lock: a waker takes its queue's lock, and a queue may read now() under it.
    for (const auto& waker : toCall) waker();
}

}  // namespace vesk::dispatch
