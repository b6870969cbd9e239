#pragma once
#include "DispatchQueue.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::dispatch {

// A queue served by its own threads: one for a serial queue, a pool for a concurrent one.
// Private to the dispatch library; users see DispatchQueue.
class ThreadedQueue final : public DispatchQueue {
public:
    static std::shared_ptr<ThreadedQueue> create(std::string label, std::shared_ptr<Clock> clock,
                                                 unsigned threads, bool concurrent);
    ~ThreadedQueue() override;

    const std::string& label() const override { return label_; }
    const std::shared_ptr<Clock>& clock() const override { return clock_; }
    void async(Work work) override;
    void asyncAt(TimePoint deadline, Work work) override;
    using DispatchQueue::async;

protected:
    void syncWork(const Work& work) override;

private:
    // Shared with the worker threads, which may outlive the queue object by the time it takes
    // them to notice it is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Work> ready;
        std::map<std::pair<TimePoint, std::uint64_t>, Work> delayed;
        std::uint64_t nextSequence = 0;
        bool stopping = false;
        std::shared_ptr<Clock> clock;
        const DispatchQueue* owner = nullptr;

        void promoteDueLocked();
    };

    ThreadedQueue(std::string label, std::shared_ptr<Clock> clock, bool concurrent);
    static void run(std::shared_ptr<State> state);

    const std::string label_;
    const std::shared_ptr<Clock> clock_;
    const bool concurrent_;
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
    std::uint64_t wakerId_ = 0;
};

}  // namespace vesk::dispatch
