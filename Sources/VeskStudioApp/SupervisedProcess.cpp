#include "SupervisedProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::app {

struct SupervisedProcess::State {
    int pidfd = -1;
    int stopfd = -1;  // eventfd: the object is going away, stop watching
    mutable std::mutex mutex;
    mutable std::condition_variable exited;
    std::optional<int> status;

    ~State() {
        if (pidfd >= 0) ::close(pidfd);
        if (stopfd >= 0) ::close(stopfd);
    }
};

namespace {

struct SpawnSettings {
    posix_spawn_file_actions_t actions {};
    posix_spawnattr_t attributes {};
    bool actionsReady = false;
    bool attributesReady = false;
    ~SpawnSettings() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attributesReady) posix_spawnattr_destroy(&attributes);
    }
};

// si_status holds the exit code of a normal exit and the signal number otherwise.
int statusOf(const siginfo_t& info) { return info.si_status; }

}  // namespace

SupervisedProcess::SupervisedProcess(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}

SupervisedProcess::Result SupervisedProcess::launch(Launch launch) {
    SpawnSettings settings;
    if (int error = posix_spawn_file_actions_init(&settings.actions); error != 0) return {nullptr, std::strerror(error)};
    settings.actionsReady = true;
    if (int error = posix_spawnattr_init(&settings.attributes); error != 0) return {nullptr, std::strerror(error)};
    settings.attributesReady = true;

    // The log is opened here, close-on-exec, and only its copies on 1 and 2 reach the child.
    int output = -1;
    if (launch.outputFile) {
        // The engine's log names capture ids and devices: the user's alone.
        output = ::open(launch.outputFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
        if (output >= 0) ::fchmod(output, 0600);
    }
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&settings.actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&settings.actions, output, STDERR_FILENO);
    }
    // Whatever the rest of the application opened without close-on-exec stays behind.
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);

    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    posix_spawnattr_setsigdefault(&settings.attributes, &all);
    posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvText;
    argvText.reserve(launch.arguments.size() + 1);
    argvText.push_back(launch.executable.string());
    for (auto& a : launch.arguments) argvText.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int error = posix_spawn(&pid, argvText.front().c_str(), &settings.actions, &settings.attributes, argv.data(),
                                  environ);
    if (output >= 0) ::close(output);
    if (error != 0) return {nullptr, std::strerror(error)};

    auto state = std::make_shared<State>();
    // The child cannot be reaped by anyone but us before this, so the id still names it.
    state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    state->stopfd = ::eventfd(0, EFD_CLOEXEC);
    if (state->pidfd < 0 || state->stopfd < 0) {
        const std::string reason = std::strerror(errno);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return {nullptr, reason};
    }
    std::shared_ptr<SupervisedProcess> process(new SupervisedProcess(pid, state));
    process->watcher_ = std::thread(&SupervisedProcess::watch, std::weak_ptr(process), state,
                                    std::move(launch.onTermination));
    return {process, {}};
}

void SupervisedProcess::watch(std::weak_ptr<SupervisedProcess> self, std::shared_ptr<State> state,
                              TerminationHandler handler) {
    pollfd fds[2] = {{state->pidfd, POLLIN, 0}, {state->stopfd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;  // the object is gone; nobody listens
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
    }
    siginfo_t info {};
    int reaped;
    do {
        reaped = ::waitid(P_PIDFD, static_cast<id_t>(state->pidfd), &info, WEXITED);
    } while (reaped < 0 && errno == EINTR);
    {
        std::lock_guard lock(state->mutex);
        state->status = reaped == 0 ? statusOf(info) : -1;
    }
    state->exited.notify_all();
    if (auto process = self.lock(); process && handler) handler(process, *state->status);
}

SupervisedProcess::~SupervisedProcess() {
    if (!watcher_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->stopfd, &one, sizeof one);
    // The last holder may be the termination handler itself, on the watch thread.
    if (watcher_.get_id() == std::this_thread::get_id()) {
        watcher_.detach();
    } else {
        watcher_.join();
    }
    // A child still running is left to run: it watches its parent and ends with it. It is reaped
    // here when it has already ended, so no zombie stays behind.
    bool reaped;
    {
        std::lock_guard lock(state_->mutex);
        reaped = state_->status.has_value();
    }
    if (!reaped) {
        siginfo_t info {};
        ::waitid(P_PIDFD, static_cast<id_t>(state_->pidfd), &info, WEXITED | WNOHANG);
    }
}

bool SupervisedProcess::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return !state_->status.has_value();
}

std::optional<int> SupervisedProcess::terminationStatus() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

bool SupervisedProcess::signal(int sig) const {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return false;
    // Through the pidfd: it names this child even if its id were reused.
    return ::syscall(SYS_pidfd_send_signal, state_->pidfd, sig, nullptr, 0) == 0;
}

bool SupervisedProcess::waitUntilExit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->exited.wait_for(lock, timeout, [&] { return state_->status.has_value(); });
}

}  // namespace vesk::app
