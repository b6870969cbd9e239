#include "ThreadedQueue.h"

#include <pthread.h>

namespace vesk::dispatch {

std::shared_ptr<ThreadedQueue> ThreadedQueue::create(std::string label, std::shared_ptr<Clock> clock,
                                                     unsigned threads, bool concurrent) {
    std::shared_ptr<ThreadedQueue> queue(new ThreadedQueue(std::move(label), std::move(clock), concurrent));
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) {
        queue->threads_.emplace_back(&ThreadedQueue::run, queue->state_);
        // Thread names are limited to 15 bytes; they only help when reading a debugger's list.
        const std::string name = queue->label_.substr(0, 15);
        pthread_setname_np(queue->threads_.back().native_handle(), name.c_str());
    }
    if (!queue->clock_->realTime()) {
        std::weak_ptr<State> weak = queue->state_;
        queue->wakerId_ = queue->clock_->addWaker([weak] {
            if (auto state = weak.lock()) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->promoteDueLocked();
                state->wake.notify_all();
            }
        });
    }
    return queue;
}

ThreadedQueue::ThreadedQueue(std::string label, std::shared_ptr<Clock> clock, bool concurrent)
    : label_(std::move(label)), clock_(std::move(clock)), concurrent_(concurrent),
      state_(std::make_shared<State>()) {
    state_->clock = clock_;
    state_->owner = this;
}

ThreadedQueue::~ThreadedQueue() {
    if (wakerId_ != 0) clock_->removeWaker(wakerId_);
    std::map<std::pair<TimePoint, std::uint64_t>, Work> dropped;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->delayed);
    }
    state_->wake.notify_all();
    dropped.clear();
    // Work already queued still runs; only delayed work is dropped. The last reference may go
    // away inside the queue's own work, where joining would wait for itself.
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void ThreadedQueue::State::promoteDueLocked() {
    if (delayed.empty()) return;
    const TimePoint now = clock->now();
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
        ready.push_back(std::move(delayed.begin()->second));
        delayed.erase(delayed.begin());
    }
}

void ThreadedQueue::async(Work work) {
    if (!work) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->ready.push_back(std::move(work));
        // Notified under the lock: once it is released the work may run and drop the last
        // reference to this queue, so nothing here may touch it afterwards.
        state_->wake.notify_one();
    }
}

void ThreadedQueue::asyncAt(TimePoint deadline, Work work) {
    if (!work) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return;
        if (deadline <= clock_->now()) {
            state_->ready.push_back(std::move(work));
        } else {
            state_->delayed.emplace(std::make_pair(deadline, state_->nextSequence++), std::move(work));
        }
        // Every waiting thread recomputes its deadline; one of them takes the work.
        state_->wake.notify_all();
    }
}

void ThreadedQueue::run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->promoteDueLocked();
        if (!state->ready.empty()) {
            Work work = std::move(state->ready.front());
            state->ready.pop_front();
            lock.unlock();
            {
                CurrentScope scope(state->owner);
                try {
                    work();
                } catch (...) {
                    // A throwing item must not take the queue's thread with it.
                }
                work = nullptr;  // captures are released outside the lock
            }
            lock.lock();
            continue;
        }
        if (state->stopping) return;
        if (!state->delayed.empty() && state->clock->realTime()) {
            // A copy: another thread may take the item while this one waits.
            const TimePoint deadline = state->delayed.begin()->first.first;
            state->wake.wait_until(lock, deadline);
        } else {
            state->wake.wait(lock);
        }
    }
}

void ThreadedQueue::syncWork(const Work& work) {
    if (concurrent_ || isCurrent()) {
        CurrentScope scope(this);
        work();
        return;
    }
    // The queue's thread parks on a hand-off item while the caller runs the work on its own
    // thread: the queue stays exclusive, and a sync back onto a queue the caller is already
    // running for is seen as current instead of waiting for itself.
    struct Handoff {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool finished = false;
    };
    auto handoff = std::make_shared<Handoff>();
    async([handoff] {
        std::unique_lock<std::mutex> lock(handoff->mutex);
        handoff->started = true;
        handoff->changed.notify_all();
        handoff->changed.wait(lock, [&] { return handoff->finished; });
    });
    {
        std::unique_lock<std::mutex> lock(handoff->mutex);
        handoff->changed.wait(lock, [&] { return handoff->started; });
    }
    struct Release {
        Handoff& handoff;
        ~Release() {
            std::lock_guard<std::mutex> lock(handoff.mutex);
            handoff.finished = true;
            handoff.changed.notify_all();
        }
    } release{*handoff};
    CurrentScope scope(this);
    work();
}

}  // namespace vesk::dispatch
