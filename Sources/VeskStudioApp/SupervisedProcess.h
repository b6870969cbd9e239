#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vesk::app {

// A child process started with posix_spawn from an explicit argument vector (never a shell).
// The child gets the parent's environment and current directory, standard input as it is, both
// output streams appended to one file (the parent's own streams when it cannot be opened), no
// other descriptor, an empty signal mask and default signal dispositions. Its exit is watched
// through a pidfd on a thread of its own, which reaps it and calls the termination handler there.
class SupervisedProcess {
public:
    // Exit code of a normal exit, else the number of the signal that ended it.
    using TerminationHandler = std::function<void(const std::shared_ptr<SupervisedProcess>&, int status)>;

    struct Launch {
        std::filesystem::path executable;
        std::vector<std::string> arguments;       // without the program name
        std::optional<std::filesystem::path> outputFile;  // created when missing; never truncated
        TerminationHandler onTermination;          // runs on the watch thread
    };

    // The process, or the reason it could not be started.
    struct Result {
        std::shared_ptr<SupervisedProcess> process;
        std::string error;
    };
    static Result launch(Launch launch);

    ~SupervisedProcess();
    SupervisedProcess(const SupervisedProcess&) = delete;
    SupervisedProcess& operator=(const SupervisedProcess&) = delete;

    pid_t processIdentifier() const noexcept { return pid_; }
    // False once the child has exited and been reaped.
    bool isRunning() const;
    std::optional<int> terminationStatus() const;
    // Sends a signal unless the child has been reaped (its id may then belong to another process).
    bool signal(int sig) const;
    // True when the child has been reaped within the time.
    bool waitUntilExit(std::chrono::milliseconds timeout) const;

private:
    struct State;
    explicit SupervisedProcess(pid_t pid, std::shared_ptr<State> state);
    static void watch(std::weak_ptr<SupervisedProcess> self, std::shared_ptr<State> state, TerminationHandler handler);

    const pid_t pid_;
    const std::shared_ptr<State> state_;
    std::thread watcher_;
};

}  // namespace vesk::app
