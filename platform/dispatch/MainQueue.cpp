#include "MainQueue.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace vesk::dispatch {

// Delayed work waiting for a manual clock; shared with the wakers so that a queue destroyed
// while its clock lives on leaves nothing dangling.
// Work travels through this state under its own lock, not only through GLib's sources: the
// sources only say "run item n", so the hand-over between threads is plain to see (also for
// ThreadSanitizer, which does not see inside GLib).
struct MainQueue::State {
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Work> ready;
    std::multimap<TimePoint, Work> delayed;
    bool closed = false;
};

namespace {

struct Posted {
    Posted(const DispatchQueue* queue, std::shared_ptr<void> state, std::uint64_t id)
        : queue(queue), state(std::move(state)), id(id) {
        published.store(true, std::memory_order_release);
    }
    const DispatchQueue* queue;
    std::shared_ptr<void> state;
    std::uint64_t id;
    // Orders the fields above before the loop thread reads them (GLib's own hand-over is
    // invisible to ThreadSanitizer).
    std::atomic<bool> published{false};
};

}  // namespace

MainQueue::MainQueue(GMainContext* context, std::string label, std::shared_ptr<Clock> clock)
    : label_(std::move(label)),
      clock_(clock ? std::move(clock) : Clock::system()),
      context_(g_main_context_ref(context ? context : g_main_context_default())),
      state_(std::make_shared<State>()) {}

std::shared_ptr<MainQueue> MainQueue::create(GMainContext* context, std::string label, std::shared_ptr<Clock> clock) {
    std::shared_ptr<MainQueue> queue(new MainQueue(context, std::move(label), std::move(clock)));
    if (!queue->clock_->realTime()) {
        std::weak_ptr<MainQueue> weak = queue;
        queue->wakerId_ = queue->clock_->addWaker([weak] {
            if (auto self = weak.lock()) self->releaseDue();
        });
    }
    return queue;
}

MainQueue::~MainQueue() {
    if (wakerId_ != 0) clock_->removeWaker(wakerId_);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closed = true;
        state_->delayed.clear();  // never due: the clock's waker is gone
    }
    g_main_context_unref(context_);
}

void MainQueue::attach(GSource* source, Work work) {
    // The item outlives the queue object: work queued before the queue went away still runs,
    // like the work of a serial queue whose last reference was dropped.
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        id = state_->nextId++;
        state_->ready.emplace(id, std::move(work));
    }
    auto* posted = new Posted{this, state_, id};
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* item = static_cast<Posted*>(data);
            (void)item->published.load(std::memory_order_acquire);
            auto* state = static_cast<State*>(item->state.get());
            Work work;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                auto it = state->ready.find(item->id);
                if (it == state->ready.end()) return G_SOURCE_REMOVE;
                work = std::move(it->second);
                state->ready.erase(it);
            }
            CurrentScope scope(item->queue);
            if (work) work();
            return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
}

void MainQueue::post(Work work) { attach(g_idle_source_new(), std::move(work)); }

void MainQueue::async(Work work) { post(std::move(work)); }

void MainQueue::asyncAt(TimePoint deadline, Work work) {
    const auto now = clock_->now();
    if (deadline <= now) {
        post(std::move(work));
        return;
    }
    if (!clock_->realTime()) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->closed) state_->delayed.emplace(deadline, std::move(work));
        return;
    }
    // Rounded up, so the work never runs before its deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    attach(g_timeout_source_new(static_cast<guint>(wait)), std::move(work));
}

void MainQueue::releaseDue() {
    std::vector<Work> due;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const auto now = clock_->now();
        auto end = state_->delayed.upper_bound(now);
        for (auto it = state_->delayed.begin(); it != end; ++it) due.push_back(std::move(it->second));
        state_->delayed.erase(state_->delayed.begin(), end);
    }
    for (auto& work : due) post(std::move(work));
}

void MainQueue::syncWork(const Work& work) {
    if (isCurrent() || g_main_context_is_owner(context_)) {
        CurrentScope scope(this);
        work();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    post([&work, done] {
        struct Signal {
            Done& done;
            ~Signal() {
                std::lock_guard<std::mutex> lock(done.mutex);
                done.finished = true;
                done.changed.notify_all();
            }
        } signal{*done};
        work();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    done->changed.wait(lock, [&] { return done->finished; });
}

}  // namespace vesk::dispatch
