#pragma once
#include "ControlResult.h"
#include "DeviceStateStore.h"

#include <DispatchQueue.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::agent {

// Sits between the interface's parameter changes and the engine bridge: keeps the last value of
// each path and sends everything pending as one batch once the changes pause for `delay`. Whole
// profiles go at once (dropping what waits); flushAndWait lets a caller wait until every batch
// sent so far is answered. Every public call only posts to the coalescer's own serial queue.
class ApoBridgeCoalescer : public std::enable_shared_from_this<ApoBridgeCoalescer> {
public:
    using Completion = std::function<void(const ControlResult&)>;
    // Sends one batch to the engine and calls the completion once, on any thread.
    using Send = std::function<void(const std::vector<Change>&, Completion)>;

    static std::shared_ptr<ApoBridgeCoalescer> create(
        double delaySeconds, Send send,
        std::shared_ptr<dispatch::Clock> clock = dispatch::Clock::system());

    void enqueue(std::vector<Change> changes);
    void sendImmediately(std::vector<Change> changes);
    void flushAndWait(Completion completion);
    void cancel();

    // The coalescer's queue (tests wait on it with sync).
    const std::shared_ptr<dispatch::DispatchQueue>& queue() const { return queue_; }

private:
    ApoBridgeCoalescer(double delaySeconds, Send send, std::shared_ptr<dispatch::Clock> clock);

    void scheduleFlushLocked();
    void cancelFlushLocked();
    void flushLocked();
    void finishBarriersIfReadyLocked();
    void sendTracked(std::vector<Change> batch);

    const std::shared_ptr<dispatch::DispatchQueue> queue_;
    const dispatch::Clock::Duration delay_;
    const Send send_;

    // Everything below is touched on queue_ only.
    std::map<std::string, Change, std::less<>> pending_;
    std::vector<std::string> order_;
    std::shared_ptr<dispatch::DispatchWorkItem> flushItem_;
    int inFlight_ = 0;
    std::optional<ControlResult> firstFailure_;
    std::vector<Completion> barriers_;
};

}  // namespace vesk::agent
