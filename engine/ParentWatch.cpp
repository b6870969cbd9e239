/*
 * Polls the parent with signal 0, which only tests that it exists, from one background thread;
 * start and stop must not overlap, as both touch thread_ without the mutex.
 */
#include "ParentWatch.h"

#include <cerrno>
#include <chrono>
#include <csignal>

#include <unistd.h>

#include "ControlBridgeServer.h"

namespace vesk {

ParentWatch::~ParentWatch()
{
    stop();
}

void ParentWatch::start(pid_t parentPid, std::string socketPath)
{
    if (thread_.joinable())
        return;
    stop_ = false;
    thread_ = std::thread([this, parentPid, path = std::move(socketPath)] { run(parentPid, path); });
}

void ParentWatch::stop()
{
    {
        // Without the lock, the flag could change between the waiter's test and its sleep; the
        // notify would be lost and join would wait out the poll interval.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ParentWatch::run(pid_t parentPid, const std::string& socketPath)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // Any other failure (a permission error) means the process is still there.
        if (::kill(parentPid, 0) != 0 && errno == ESRCH) {
            UnlinkSocketIfBoundHere(socketPath);
            ::_exit(0);
        }
        wake_.wait_for(lock, std::chrono::milliseconds(kPollMs), [this] { return stop_; });
    }
}

}  // namespace vesk
