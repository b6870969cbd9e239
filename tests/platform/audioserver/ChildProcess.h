#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vesk::test {

// A program found on $PATH (else /usr/bin:/bin), or empty.
std::filesystem::path findProgram(const std::string& name);

// A program started for a test, its standard output and error going to a file. The destructor
// kills and reaps it, so no test leaves a process behind.
class ChildProcess {
public:
    // Another user for the child (real, effective and saved ids, no supplementary groups), with no
    // right to real-time scheduling of its own (RLIMIT_RTPRIO 0); killed when this process ends.
    struct RunAs {
        uid_t uid;
        gid_t gid;
    };

    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& outputFile, const std::vector<std::string>& extraEnv = {});
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& outputFile, const std::vector<std::string>& extraEnv, RunAs as);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    bool started() const noexcept { return pid_ > 0; }
    void signal(int sig);
    // The exit status (or 128 + signal), or -1 when it did not end in time.
    int wait(std::chrono::milliseconds timeout);
    bool running();
    std::string output() const;
    // Waits until the output contains `text`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::filesystem::path outputFile_;
};

}  // namespace vesk::test
