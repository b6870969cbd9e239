/*
 * Starts a program with its output going to a file and follows it until it is reaped. Both
 * constructors first build the argument and environment vectors; one then uses posix_spawn, the
 * other forks so that the child can change user before exec. From then on pid_ and status_ hold
 * the state: a positive pid_ with a negative status_ is a child not yet reaped, and running() is
 * the one place that calls waitpid and fills status_. wait() and the destructor rely on it, while
 * output() and waitForOutput() only reread the file.
 */
#include "ChildProcess.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vesk::test {

namespace {

// The argument and environment vectors of a child, built before it is started.
struct Launch {
    // argv and envp point into these strings, so each store is filled completely before its
    // pointers are taken: a later push_back could move the strings. The Launch must also outlive
    // the spawn or exec call.
    std::vector<std::string> argStore;
    std::vector<std::string> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;

    Launch(const std::filesystem::path& program, const std::vector<std::string>& args,
           const std::vector<std::string>& extraEnv) {
        argStore.push_back(program.string());
        argStore.insert(argStore.end(), args.begin(), args.end());
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
        for (const auto& e : extraEnv) {
            // The key keeps its '=', so "A=1" replaces an inherited "A=0" but leaves "AB=2" alone.
            auto key = e.substr(0, e.find('=') + 1);
            std::erase_if(envStore, [&](const std::string& x) { return x.rfind(key, 0) == 0; });
            envStore.push_back(e);
        }
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& outputFile, const std::vector<std::string>& extraEnv)
    : outputFile_(outputFile) {
    Launch launch(program, args, extraEnv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order added, so 2 becomes a copy of the file just opened as 1.
    // Sharing one file offset, the two streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child would otherwise inherit the signals blocked in the calling thread, and one sent
    // through signal() could stay pending.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, launch.argv.data(), launch.envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& outputFile, const std::vector<std::string>& extraEnv, RunAs as)
    : outputFile_(outputFile) {
    Launch launch(program, args, extraEnv);
    const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    // Taken before the fork: if the parent dies before the child's prctl call, no death signal
    // follows, and only the getppid() comparison notices.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on: the parent may have other threads.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const rlimit noRealtime {0, 0};
        // The order matters. Changing groups and ids needs the privilege that setresuid gives up,
        // so the user id goes last of these, and the death signal is set after them because a
        // change of credentials clears it.
        if (dup2(out, 1) < 0 || dup2(out, 2) < 0 || setrlimit(RLIMIT_RTPRIO, &noRealtime) != 0 ||
            setgroups(0, nullptr) != 0 || setresgid(as.gid, as.gid, as.gid) != 0 ||
            setresuid(as.uid, as.uid, as.uid) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        // Success does not return. Since the fork itself worked, started() is true even when setup
        // (126) or exec (127) failed; the exit status tells.
        execve(program.c_str(), launch.argv.data(), launch.envp.data());
        _exit(127);
    }
    close(out);
}

std::filesystem::path findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // With "/a:/b" the entries are [0,2) and [3,5); start then becomes 6, past the size of 5,
        // and the loop ends.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

void ChildProcess::signal(int sig) {
    // An unreaped child keeps its pid even after it has ended, so the number cannot yet belong to
    // another process.
    if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // A child killed by SIGKILL (9) gives 137. Storing a value of zero or more also stops
        // further waitpid calls.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is polled before the clock is checked, so a zero timeout still collects one that
    // has already ended.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::string ChildProcess::output() const {
    std::ifstream in(outputFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole file is searched each time, so text that arrives in several writes is still found.
    // The child's end is not noticed: the wait then lasts until the timeout.
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vesk::test
