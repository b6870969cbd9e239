/*
 * Runs a handler on a queue once or at a fixed interval, by queuing one delayed fire at a time. A
 * generation number ties each queued fire to the schedule() call behind it; outdated fires are not
 * removed from the queue but see a newer number and return. The mutex guards that number, the
 * interval and the cancelled flag, and is not held while the handler runs.
 */
#include "DispatchTimer.h"

namespace vesk::dispatch {

// The timer must be owned by a shared_ptr, since arm() relies on weak_from_this().
std::shared_ptr<DispatchTimer> DispatchTimer::create(std::shared_ptr<DispatchQueue> queue,
                                                     std::function<void()> handler) {
    if (!queue) return nullptr;
    return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(queue), std::move(handler)));
}

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::function<void()> handler)
    : queue_(std::move(queue)), handler_(std::move(handler)) {}

DispatchTimer::~DispatchTimer() = default;

void DispatchTimer::schedule(Duration firstDelay, Duration interval) {
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = false;
        interval_ = interval;
        generation = ++generation_;
    }
    arm(queue_->clock()->now() + firstDelay, generation);
}

// Does not wait for a handler that is already running.
void DispatchTimer::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    ++generation_;
}

bool DispatchTimer::isCancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

void DispatchTimer::arm(Clock::TimePoint deadline, std::uint64_t generation) {
    // The queued fire holds the timer weakly: a timer nobody keeps stops firing.
    std::weak_ptr<DispatchTimer> weak = weak_from_this();
    queue_->asyncAt(deadline, [weak, deadline, generation] {
        if (auto timer = weak.lock()) timer->fire(deadline, generation);
    });
}

void DispatchTimer::fire(Clock::TimePoint planned, std::uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_ || generation != generation_) return;
    }
    if (handler_) handler_();

    Clock::TimePoint next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again because the handler may have cancelled or rescheduled the timer. An
        // interval of zero or less means a single fire.
        if (cancelled_ || generation != generation_ || interval_ <= Duration::zero()) return;
        const Clock::TimePoint now = queue_->clock()->now();
        next = planned + interval_;
        if (next <= now) {
            // Skip the fires that were missed; keep the original phase.
            const auto missed = (now - planned) / interval_;
            // With planned 100, interval 10 and now 135, missed is 3 and next is 140.
            next = planned + interval_ * (missed + 1);
        }
    }
    arm(next, generation);
}

}  // namespace vesk::dispatch
