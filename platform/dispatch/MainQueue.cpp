#include "MainQueue.h"

#include <glib.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace vesk::dispatch {

// Delayed work waiting for a manual clock; shared with the wakers so that a queue destroyed
// while its clock lives on leaves nothing dangling.
struct MainQueue::State {
    std::mutex mutex;
    std::multimap<TimePoint, Work> delayed;
    bool closed = false;
};

namespace {

struct Posted {
    const DispatchQueue* queue;
    DispatchQueue::Work work;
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
        state_->delayed.clear();
    }
    g_main_context_unref(context_);
}

void MainQueue::attach(GSource* source, Work work) {
    // The source owns the work; work queued before the queue went away still runs, like the
    // work of a serial queue whose last reference was dropped.
    auto* posted = new Posted{this, std::move(work)};
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* item = static_cast<Posted*>(data);
            CurrentScope scope(item->queue);
            if (item->work) item->work();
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
