#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace vesk {

// Ends the engine at once when the process that started it is gone: the socket file is removed
// while it is still the one this process bound, and the process exits with code 0 without any
// shutdown step, since nobody is left to talk to.
class ParentWatch {
public:
    static constexpr int kPollMs = 250;

    ParentWatch() = default;
    ~ParentWatch();
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

    void start(pid_t parentPid, std::string socketPath);
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void run(pid_t parentPid, const std::string& socketPath);

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

}  // namespace vesk
