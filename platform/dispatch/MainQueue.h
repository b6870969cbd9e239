#pragma once
#include "DispatchQueue.h"

#include <cstdint>
#include <memory>
#include <string>

// GLib's main context, kept opaque here so that users of the queue need no GLib headers.
typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace vesk::dispatch {

// The application's main queue: work runs on whichever thread iterates the GLib main context
// (the toolkit's main loop), one item at a time, in the order queued. Delayed work becomes a
// timeout source of the same context; on a manual clock it falls due when the clock advances.
class MainQueue final : public DispatchQueue {
public:
    // context null: the process's default main context.
    static std::shared_ptr<MainQueue> create(GMainContext* context = nullptr, std::string label = "main",
                                             std::shared_ptr<Clock> clock = Clock::system());
    ~MainQueue() override;

    const std::string& label() const override { return label_; }
    const std::shared_ptr<Clock>& clock() const override { return clock_; }
    void async(Work work) override;
    void asyncAt(TimePoint deadline, Work work) override;
    using DispatchQueue::async;

    GMainContext* context() const noexcept { return context_; }

protected:
    // From the thread that owns the context (or from its own work) the work runs at once; from
    // any other thread it waits until the main loop has run it.
    void syncWork(const Work& work) override;

private:
    struct State;
    MainQueue(GMainContext* context, std::string label, std::shared_ptr<Clock> clock);
    void post(Work work);
    void attach(GSource* source, Work work);
    void releaseDue();

    const std::string label_;
    const std::shared_ptr<Clock> clock_;
    GMainContext* const context_;
    std::shared_ptr<State> state_;
    std::uint64_t wakerId_ = 0;
};

}  // namespace vesk::dispatch
