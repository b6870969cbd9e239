#include "ApoBridgeCoalescer.h"

#include <algorithm>
#include <chrono>

namespace vesk::agent {

std::shared_ptr<ApoBridgeCoalescer> ApoBridgeCoalescer::create(double delaySeconds, Send send,
                                                               std::shared_ptr<dispatch::Clock> clock) {
    return std::shared_ptr<ApoBridgeCoalescer>(
        new ApoBridgeCoalescer(delaySeconds, std::move(send), std::move(clock)));
}

ApoBridgeCoalescer::ApoBridgeCoalescer(double delaySeconds, Send send,
                                       std::shared_ptr<dispatch::Clock> clock)
    : queue_(dispatch::DispatchQueue::makeSerial("vesk.bridge.apo.coalesce", std::move(clock))),
      delay_(std::chrono::duration_cast<dispatch::Clock::Duration>(
          std::chrono::duration<double>(std::max(delaySeconds, 0.0)))),
      send_(std::move(send)) {}

void ApoBridgeCoalescer::enqueue(std::vector<Change> changes) {
    if (changes.empty()) return;
    queue_->async([weak = weak_from_this(), changes = std::move(changes)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        for (auto& change : changes) {
            auto found = self->pending_.find(change.path);
            if (found == self->pending_.end()) {
                self->order_.push_back(change.path);
                std::string path = change.path;
                self->pending_.emplace(std::move(path), std::move(change));
            } else {
                found->second = std::move(change);
            }
        }
        self->scheduleFlushLocked();
    });
}

void ApoBridgeCoalescer::sendImmediately(std::vector<Change> changes) {
    queue_->async([weak = weak_from_this(), changes = std::move(changes)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->cancelFlushLocked();
        self->pending_.clear();
        self->order_.clear();
        if (changes.empty()) {
            self->finishBarriersIfReadyLocked();
            return;
        }
        self->sendTracked(std::move(changes));
    });
}

void ApoBridgeCoalescer::flushAndWait(Completion completion) {
    queue_->async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion(ControlResult::Err("ERR_DISCONNECTED", "bridge coalescer stopped"));
            return;
        }
        self->cancelFlushLocked();
        self->flushLocked();
        self->barriers_.push_back(std::move(completion));
        self->finishBarriersIfReadyLocked();
    });
}

void ApoBridgeCoalescer::cancel() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->cancelFlushLocked();
        self->pending_.clear();
        self->order_.clear();
        auto barriers = std::move(self->barriers_);
        self->barriers_.clear();
        const auto stopped = ControlResult::Err("ERR_DISCONNECTED", "bridge coalescer stopped");
        for (auto& barrier : barriers) {
            if (barrier) barrier(stopped);
        }
    });
}

void ApoBridgeCoalescer::cancelFlushLocked() {
    if (flushItem_) flushItem_->cancel();
    flushItem_.reset();
}

void ApoBridgeCoalescer::scheduleFlushLocked() {
    cancelFlushLocked();
    flushItem_ = std::make_shared<dispatch::DispatchWorkItem>([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flushLocked();
    });
    queue_->asyncAfter(delay_, flushItem_);
}

void ApoBridgeCoalescer::flushLocked() {
    flushItem_.reset();
    std::vector<Change> batch;
    batch.reserve(order_.size());
    for (const auto& path : order_) {
        auto found = pending_.find(path);
        if (found != pending_.end()) batch.push_back(std::move(found->second));
    }
    pending_.clear();
    order_.clear();
    if (batch.empty()) {
        finishBarriersIfReadyLocked();
        return;
    }
    sendTracked(std::move(batch));
}

void ApoBridgeCoalescer::sendTracked(std::vector<Change> batch) {
    ++inFlight_;
    send_(batch, [weak = weak_from_this()](const ControlResult& result) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak = std::weak_ptr<ApoBridgeCoalescer>(self), result] {
            auto self = weak.lock();
            if (!self) return;
            self->inFlight_ = std::max(self->inFlight_ - 1, 0);
            if (!result.ok && !self->firstFailure_) self->firstFailure_ = result;
            self->finishBarriersIfReadyLocked();
        });
    });
}

void ApoBridgeCoalescer::finishBarriersIfReadyLocked() {
    if (inFlight_ != 0 || !pending_.empty() || barriers_.empty()) return;
    const ControlResult result = firstFailure_ ? *firstFailure_ : ControlResult::Ok(JSONValue());
    firstFailure_.reset();
    auto barriers = std::move(barriers_);
    barriers_.clear();
    for (auto& barrier : barriers) {
        if (barrier) barrier(result);
    }
}

}  // namespace vesk::agent
