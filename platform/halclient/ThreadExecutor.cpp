/*
 * Runs posted work in order on one thread: execute queues an item under the mutex and wakes the
 * thread, whose loop takes items one by one from the State both share.
 */
#include <CoreAudio/AudioHardware.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vesk::hal {
namespace {

class ThreadExecutor final : public ListenerExecutor {
public:
    ThreadExecutor() : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_] { run(*state); });
    }
    ~ThreadExecutor() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->quit = true;
        }
        state_->wake.notify_all();
        // The last reference may go away inside the executor's own work; the thread then finishes
        // on its own, holding the state.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    void execute(std::function<void()> work) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->queue.push_back(std::move(work));
        }
        state_->wake.notify_one();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        bool quit = false;
    };

    static void run(State& s) {
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.wake.wait(lock, [&] { return s.quit || !s.queue.empty(); });
            // Quit counts only once the queue is empty, so work queued before destruction still
            // runs: with two items left, both run, then the thread returns.
            if (s.queue.empty()) return;
            auto work = std::move(s.queue.front());
            s.queue.pop_front();
            // Work runs unlocked, so it can call execute itself without deadlocking.
            lock.unlock();
            work();
            // Frees the captures before locking again: they may hold the last reference to the
            // executor, whose destructor takes this mutex.
            work = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<ListenerExecutor> makeThreadExecutor() { return std::make_shared<ThreadExecutor>(); }

}  // namespace vesk::hal
