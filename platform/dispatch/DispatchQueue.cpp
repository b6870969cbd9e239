/*
 * Holds the parts of a queue that do not depend on how it runs work: tracking of current queues,
 * cancellable items and the factories. Scopes form a linked list per thread with a thread-local
 * head, so isCurrent() needs no lock. Items are wrapped in closures and passed to the queue's own
 * async and asyncAt.
 */
#include "DispatchQueue.h"

#include "ThreadedQueue.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

namespace vesk::dispatch {

namespace {
// Innermost scope of the queues the calling thread currently runs work for.
thread_local const void* tlsCurrentTop = nullptr;
}  // namespace

DispatchQueue::CurrentScope::CurrentScope(const DispatchQueue* queue) noexcept
    : queue_(queue), previous_(static_cast<const CurrentScope*>(tlsCurrentTop)) {
    tlsCurrentTop = this;
}

// Scopes must end on their own thread in reverse order of creation, or the head would point at a
// scope already gone.
DispatchQueue::CurrentScope::~CurrentScope() { tlsCurrentTop = previous_; }

bool DispatchQueue::isCurrent() const noexcept {
    for (auto scope = static_cast<const CurrentScope*>(tlsCurrentTop); scope != nullptr;
         scope = scope->previous_) {
        // Outer scopes count too: with B nested in A, both queues are current.
        if (scope->queue_ == this) return true;
    }
    return false;
}

void DispatchQueue::async(std::shared_ptr<DispatchWorkItem> item) {
    if (!item) return;
    // The closure keeps the item alive until it runs; cancellation is checked then, not here.
    async([item = std::move(item)] { item->perform(); });
}

void DispatchQueue::asyncAfter(Duration delay, std::shared_ptr<DispatchWorkItem> item) {
    if (!item) return;
    asyncAfter(delay, [item = std::move(item)] { item->perform(); });
}

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label, std::shared_ptr<Clock> clock) {
    if (!clock) clock = Clock::system();
    return ThreadedQueue::create(std::move(label), std::move(clock), 1, false);
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(Priority priority) {
    static constexpr std::array<const char*, 4> labels = {
        "global.userInitiated", "global.default", "global.utility", "global.background"};
    // Never destroyed: work may still be queued while static objects go away at exit.
    static std::array<std::shared_ptr<DispatchQueue>*, 4> queues{};
    static std::array<std::once_flag, 4> once;
    // The enum value picks both label and slot, so the orders must match: normal is 1,
    // "global.default".
    const auto index = static_cast<std::size_t>(priority);
    std::call_once(once[index], [index] {
        // hardware_concurrency() may return 0 when the count is unknown.
        const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
        queues[index] = new std::shared_ptr<DispatchQueue>(
            ThreadedQueue::create(labels[index], Clock::system(), threads, true));
    });
    return *queues[index];
}

void DispatchWorkItem::perform() {
    if (isCancelled()) return;
    if (work_) work_();
}

}  // namespace vesk::dispatch
