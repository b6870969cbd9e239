#pragma once
#include "Clock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vesk::dispatch {

class DispatchWorkItem;

// A queue of work. Serial queues run one item at a time in the order queued; the global queues
// run items concurrently on a shared pool. A later main queue (on the toolkit's main loop)
// implements the same interface.
class DispatchQueue {
public:
    using Duration = Clock::Duration;
    using TimePoint = Clock::TimePoint;
    using Work = std::function<void()>;

    enum class Priority { userInitiated, normal, utility, background };

    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    virtual const std::string& label() const = 0;
    virtual const std::shared_ptr<Clock>& clock() const = 0;

    // Queues work and returns at once.
    virtual void async(Work work) = 0;
    // Queues work to run once the queue's clock reaches deadline (at once when it already has).
    virtual void asyncAt(TimePoint deadline, Work work) = 0;

    void asyncAfter(Duration delay, Work work) { asyncAt(clock()->now() + delay, std::move(work)); }
    void async(std::shared_ptr<DispatchWorkItem> item);
    void asyncAfter(Duration delay, std::shared_ptr<DispatchWorkItem> item);

    // Runs f and returns its result once it has run: on a serial queue after the work queued
    // before it and excluding all other work of the queue; on a concurrent queue at once. Called
    // from work that already runs on this queue (directly or through sync calls on other queues)
    // it runs f at once: waiting for itself would never end.
    template <class F>
    auto sync(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            syncWork([&f] { f(); });
        } else {
            std::optional<R> result;
            syncWork([&f, &result] { result.emplace(f()); });
            return std::move(*result);
        }
    }

    // True while the calling thread runs work of this queue.
    bool isCurrent() const noexcept;

    // Serial queue with its own thread; the clock decides when delayed work falls due.
    static std::shared_ptr<DispatchQueue> makeSerial(std::string label,
                                                     std::shared_ptr<Clock> clock = Clock::system());
    // The process-wide concurrent queues (system clock), created on first use, never destroyed.
    static std::shared_ptr<DispatchQueue> global(Priority priority = Priority::normal);

protected:
    DispatchQueue() = default;

    virtual void syncWork(const Work& work) = 0;

    // Marks the calling thread as running work of a queue for the scope's lifetime; scopes nest.
    class CurrentScope {
    public:
        explicit CurrentScope(const DispatchQueue* queue) noexcept;
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        friend class DispatchQueue;
        const DispatchQueue* queue_;
        const CurrentScope* previous_;
    };
};

// A piece of work that can be cancelled until it starts.
class DispatchWorkItem {
public:
    explicit DispatchWorkItem(std::function<void()> work) : work_(std::move(work)) {}

    // Runs the work unless the item was cancelled.
    void perform();
    // Later performs do nothing; a run already under way finishes.
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

private:
    std::function<void()> work_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace vesk::dispatch
