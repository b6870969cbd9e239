/*
 * Runs at most one engine child process at a time and points it at the wanted input. Input
 * reports, permission answers and process exits update shared fields on the main queue, then go
 * through reconcileEngineInput, which compares wanted with actual and starts or stops. A change of
 * input is a stop first; the exit report, handled in handleTermination, leads to the next start. A
 * second strand of timed checks moves the system default input to the virtual microphone and back.
 * At shutdown beginTermination must come before stopEngineForTermination, or the exit would be
 * taken for a crash and restarted.
 */
#include "EngineSupervisor.h"

#include "TextIO.h"

#include "EnginePaths.h"
#include "Log.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::app {

namespace fs = std::filesystem;
using agent::Log;

namespace {

// Shown as the detail of the engine alert. The text names 3 restarts, so it has to change together
// with kMaxRestarts.
constexpr const char* kRestartLimitDetail = "音频引擎反复退出(已重启 3 次)。请重启 VESK Studio 或检查麦克风权限。";

// stat follows links, so a link to an executable passes. The regular-file test is needed because
// access with X_OK also succeeds on folders that can be entered.
bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// For the log: two paths give ["a", "b"], no paths give []. Quotes inside a path are not escaped.
std::string quotedList(const std::vector<fs::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out.append(", ");
        out.append(1, '"').append(paths[i].string()).append(1, '"');
    }
    return out + "]";
}

}  // namespace

// Leaves resourceFolder and engineQuietFor unset. Until the caller fills them in, there is no
// packaged candidate and scheduleEngineWatch does nothing.
EngineSupervisor::Configuration EngineSupervisor::defaultConfiguration(
    std::shared_ptr<dispatch::DispatchQueue> mainQueue, std::weak_ptr<EngineSupervisorDelegate> delegate) {
    Configuration c;
    c.mainQueue = std::move(mainQueue);
    c.delegate = std::move(delegate);
    c.defaults = UserDefaults::standard();
    c.engineSocket = engineSocketPath(processEnvironment(), ::getpid());
    if (const char* bin = std::getenv("VESK_ENGINE_BIN"); bin != nullptr) c.engineBinFromEnvironment = bin;
    c.micTestRawRoot = micTestRawRoot();
    c.micTestCacheRoot = micTestCacheRoot();
    c.logDir = Log::logDir();
    return c;
}

// The constructor is private, which rules out make_shared. Shared ownership is required: the
// delayed callbacks take weak_from_this, which would be empty on an object no shared_ptr owns.
std::shared_ptr<EngineSupervisor> EngineSupervisor::create(Configuration configuration) {
    return std::shared_ptr<EngineSupervisor>(new EngineSupervisor(std::move(configuration)));
}

EngineSupervisor::EngineSupervisor(Configuration configuration) : config_(std::move(configuration)) {}

std::shared_ptr<UserDefaults> EngineSupervisor::defaults() const {
    return config_.defaults ? config_.defaults : UserDefaults::standard();
}

// The delegate is held weakly, so a status sent after it has gone is dropped.
void EngineSupervisor::setEngineLifecycleStatus(const std::string& status) {
    if (auto delegate = config_.delegate.lock()) delegate->setEngineLifecycleStatus(status);
}

// MARK: - Input and permission

void EngineSupervisor::handlePhysicalInputChanged(const std::optional<agent::AudioDeviceDescriptor>& descriptor) {
    desiredEngineInputUID_ = descriptor ? std::optional(descriptor->uid) : std::nullopt;
    // Each report from the agent gives the engine a fresh set of restarts, also after the limit
    // was reached.
    engineRestartCount_ = 0;
    if (descriptor) {
        Log::info("目标物理输入已就绪: " + descriptor->name + " [" + descriptor->uid + "]");
    } else {
        Log::info("目标物理输入不可用，停止音频引擎并等待设备");
    }
    // Publish before reconciling: a start that fails at once sets "offline", and publishing
    // afterwards would cover it with "starting".
    publishEngineLifecycleStatus();
    reconcileEngineInput();
}

// An undecided permission is asked for and answered later; the decided cases complete at once.
// Both ways end in completeMicrophoneAccess, so the engine start has one path.
void EngineSupervisor::prepareMicrophoneAccess() {
    switch (config_.permission->authorizationStatus()) {
        case MicrophonePermission::Status::notDetermined: {
            std::weak_ptr<EngineSupervisor> weak = weak_from_this();
            config_.permission->requestAccess([weak](bool granted) {
                if (auto self = weak.lock()) self->completeMicrophoneAccess(granted);
            });
            break;
        }
        case MicrophonePermission::Status::authorized: completeMicrophoneAccess(true); break;
        case MicrophonePermission::Status::restricted:
        case MicrophonePermission::Status::denied: completeMicrophoneAccess(false); break;
    }
}

void EngineSupervisor::completeMicrophoneAccess(bool granted) {
    // The permission answer may arrive on another thread, while the fields below belong to the
    // main queue. The posted call finds itself on that queue and goes on; the weak pointer lets
    // the supervisor go away meanwhile.
    if (!config_.mainQueue->isCurrent()) {
        std::weak_ptr<EngineSupervisor> weak = weak_from_this();
        config_.mainQueue->async([weak, granted] {
            if (auto self = weak.lock()) self->completeMicrophoneAccess(granted);
        });
        return;
    }
    microphonePermissionResolved_ = true;
    microphonePermissionGranted_ = granted;
    Log::info(std::string("麦克风权限: ") + (granted ? "已授权" : "被拒/受限"));
    publishEngineLifecycleStatus();
    reconcileEngineInput();
}

// The order of the tests decides what is reported when several things are lacking: with neither an
// answer nor a device, the status is "waitingPermission".
void EngineSupervisor::publishEngineLifecycleStatus() {
    if (!microphonePermissionResolved_) {
        setEngineLifecycleStatus("waitingPermission");
    } else if (!microphonePermissionGranted_) {
        setEngineLifecycleStatus("permissionDenied");
    } else if (!desiredEngineInputUID_) {
        setEngineLifecycleStatus("waitingDevice");
    } else {
        setEngineLifecycleStatus("starting");
    }
}

// May be called at any time on the main queue, since each call takes at most one step from the
// current state. With the engine on A and B wanted, this call stops A; the call made after A's
// exit starts B.
void EngineSupervisor::reconcileEngineInput() {
    if (appTerminating_) return;
    if (!desiredEngineInputUID_) {
        // With an engine still there, the default input is put back only after its exit, in
        // handleTermination. Without one it is put back now, including a default that an earlier
        // run left in the store.
        if (engineProcess_) {
            requestPlannedEngineStop(engineProcess_);
        } else {
            restoreDefaultInput();
            defaultInputApplied_ = false;
        }
        return;
    }
    if (!microphonePermissionResolved_) {
        Log::info("等待主 App 麦克风权限后再启动音频引擎");
        return;
    }
    if (!microphonePermissionGranted_) {
        Log::warn("麦克风权限未授权，不启动音频引擎");
        return;
    }
    if (engineProcess_) {
        // A stop is already under way. Its exit report reconciles again with whatever input is
        // wanted by then, even if that is the old one again.
        if (plannedEngineStopPIDs_.count(engineProcess_->processIdentifier()) != 0) return;
        // A process that has exited while its report is still queued does not count as running. It
        // is marked below without a signal, and its report then takes the planned path.
        if (engineProcess_->isRunning() && engineInputUID_ == desiredEngineInputUID_) return;
        requestPlannedEngineStop(engineProcess_);
        return;
    }
    // No timer is set when the device is missing; the start waits for another call, such as the
    // next input report.
    if (config_.devices->findDevice(*desiredEngineInputUID_)) {
        startEngine(*desiredEngineInputUID_);
    } else {
        Log::warn("目标输入 UID 尚未出现在 CoreAudio，继续等待: " + *desiredEngineInputUID_);
    }
}

// MARK: - Engine process

fs::path EngineSupervisor::packagedEngine(const fs::path& resourceFolder) {
    // Two steps up from the resource folder: /usr/share/VeskStudio gives /usr, then
    // /usr/libexec/VeskStudio/vesk_engine. The path must not end in a slash, because the first
    // parent_path would strip only that.
    return resourceFolder.parent_path().parent_path() / "libexec" / "VeskStudio" / "vesk_engine";
}

std::vector<fs::path> EngineSupervisor::engineCandidates() const {
    std::vector<fs::path> candidates;
    // The packaged engine comes first, so the one from the environment is used only when no
    // packaged executable is found.
    if (config_.resourceFolder) candidates.push_back(packagedEngine(*config_.resourceFolder));
    if (config_.engineBinFromEnvironment) candidates.emplace_back(*config_.engineBinFromEnvironment);
    return candidates;
}

std::vector<std::string> EngineSupervisor::engineArguments(const std::string& inputDeviceUID) const {
    // Each flag is followed by its value as an element of its own. The profile wait is passed in
    // plain milliseconds, "5000".
    return {"--output",
            config_.virtualMicUID,
            "--input",
            inputDeviceUID,
            "--bridge-socket",
            config_.engineSocket,
            "--parent-pid",
            std::to_string(::getpid()),
            "--mic-test-raw-root",
            config_.micTestRawRoot.string(),
            "--mic-test-cache-root",
            config_.micTestCacheRoot.string(),
            "--profile-wait-ms",
            std::to_string(kProfileWait.count())};
}

void EngineSupervisor::startEngine(const std::string& inputDeviceUID) {
    // Repeats the conditions for callers other than reconcileEngineInput: starting over an
    // existing engine would lose track of that process, and a UID no longer wanted would have to
    // be stopped again.
    if (appTerminating_ || desiredEngineInputUID_ != inputDeviceUID || engineProcess_) return;

    const auto candidates = engineCandidates();
    std::optional<fs::path> executable;
    for (const auto& candidate : candidates) {
        if (isExecutableFile(candidate)) {
            executable = candidate;
            break;
        }
    }
    if (!executable) {
        Log::error("未找到 vesk_engine helper（候选: " + quotedList(candidates) + "）");
        setEngineLifecycleStatus("offline");
        presentEngineAlert("");
        return;
    }

    // The folder must exist before the launch, as engine.log is placed in it.
    agent::createPrivateFolders(config_.logDir);
    // One launch time serves both the hang check and the run length in handleTermination. It comes
    // from the queue's clock so that it can be compared with the later readings.
    const auto launchedAt = config_.mainQueue->clock()->now();
    std::weak_ptr<EngineSupervisor> weak = weak_from_this();
    // The exit callback holds its own reference to the queue and can post even when the supervisor
    // is gone.
    auto queue = config_.mainQueue;
    SupervisedProcess::Launch launch {
        *executable, engineArguments(inputDeviceUID), config_.logDir / "engine.log",
        // The watch thread only posts; everything else happens on the main queue.
        [weak, queue, launchedAt](const std::shared_ptr<SupervisedProcess>& process, int status) {
            queue->async([weak, process, status, launchedAt] {
                if (auto self = weak.lock()) self->handleTermination(process, status, launchedAt);
            });
        }};
    auto result = SupervisedProcess::launch(std::move(launch));
    // A failed launch is not counted as a restart and sets no timer.
    if (!result.process) {
        Log::error("引擎启动失败: " + result.error);
        setEngineLifecycleStatus("offline");
        presentEngineAlert(result.error);
        return;
    }
    // An engine that exits at once is still recognised: its report is posted to the main queue,
    // which is busy with this method until the fields are set.
    engineProcess_ = std::move(result.process);
    engineInputUID_ = inputDeviceUID;
    Log::info("引擎已启动: " + executable->string() + "，输入 UID: " + inputDeviceUID);
    scheduleEngineWatch(engineProcess_, launchedAt);
}

void EngineSupervisor::scheduleEngineWatch(const std::shared_ptr<SupervisedProcess>& process,
                                           dispatch::Clock::TimePoint launchedAt) {
    if (!config_.engineQuietFor) return;
    std::weak_ptr<EngineSupervisor> weak = weak_from_this();
    // The pending check holds neither the supervisor nor the process, so it keeps nothing alive
    // that has been dropped elsewhere. Each check is a single timer that watchEngine sets again.
    std::weak_ptr<SupervisedProcess> weakProcess = process;
    config_.mainQueue->asyncAfter(kEngineWatchInterval, [weak, weakProcess, launchedAt] {
        auto self = weak.lock();
        auto process = weakProcess.lock();
        if (self && process) self->watchEngine(process, launchedAt);
    });
}

// A stopped or deadlocked engine keeps its process and its socket, so nothing else notices it:
// it is killed here and its exit goes through the restart rules like any unplanned one.
void EngineSupervisor::watchEngine(const std::shared_ptr<SupervisedProcess>& process,
                                   dispatch::Clock::TimePoint launchedAt) {
    // Ends the chain of checks for a process that was replaced, has exited or is being stopped. A
    // new engine gets a chain of its own.
    if (appTerminating_ || process != engineProcess_ || !process->isRunning() ||
        plannedEngineStopPIDs_.count(process->processIdentifier()) != 0) {
        return;
    }
    const auto sinceLaunch = config_.mainQueue->clock()->now() - launchedAt;
    const auto quiet = config_.engineQuietFor();
    // Silence shorter than the time since launch means the last message came from this engine.
    // Launched 8 s ago and quiet for 12 s: the message predates it, and the 10 s start bound
    // applies. Quiet for 4 s: it has spoken, and the 3 s bound is exceeded.
    const bool spokeSinceLaunch = quiet && *quiet < sinceLaunch;
    const bool hung = spokeSinceLaunch ? *quiet > kEngineQuietBound : sinceLaunch > kEngineStartBound;
    if (!hung) {
        scheduleEngineWatch(process, launchedAt);
        return;
    }
    const auto silentMs = std::chrono::duration_cast<std::chrono::milliseconds>(spokeSinceLaunch ? *quiet : sinceLaunch);
    Log::error("引擎无响应 " + std::to_string(silentMs.count()) + " ms (pid=" + std::to_string(process->processIdentifier()) +
               ")，强制结束后按重启规则重启");
    // SIGTERM would stay pending on a stopped process until it is continued; SIGKILL ends it
    // regardless.
    process->signal(SIGKILL);
}

void EngineSupervisor::handleTermination(const std::shared_ptr<SupervisedProcess>& process, int status,
                                         dispatch::Clock::TimePoint launchedAt) {
    if (appTerminating_) return;
    // Erased before the stale check so that the pid does not linger. The system reuses pids, and a
    // leftover entry would make a later engine's crash look planned.
    const bool planned = plannedEngineStopPIDs_.erase(process->processIdentifier()) != 0;
    if (process != engineProcess_) return;  // a stale report
    // Must be cleared before reconciling, which starts an engine only when none is recorded.
    engineProcess_.reset();
    engineInputUID_.reset();

    if (planned) {
        Log::info("引擎已按输入设备变化停止 (pid=" + std::to_string(process->processIdentifier()) + ")");
        engineRestartCount_ = 0;
        // Only a vanished input undoes the default switch. When the engine merely moves from one
        // microphone to another, the virtual microphone stays the default.
        if (!desiredEngineInputUID_) {
            restoreDefaultInput();
            defaultInputApplied_ = false;
        }
        reconcileEngineInput();
        return;
    }

    Log::error("引擎进程退出 (status=" + std::to_string(status) + ")");
    // A run of more than 30 s ends the series of failures. Four short runs in a row count 1, 2, 3,
    // each followed by a restart, and then 4, which raises the alert; a 31 s run counts as 1
    // again.
    if (config_.mainQueue->clock()->now() - launchedAt > kLongRun) engineRestartCount_ = 0;
    engineRestartCount_ += 1;
    if (engineRestartCount_ <= kMaxRestarts) {
        setEngineLifecycleStatus("starting");
        Log::info("自动重启引擎 (第 " + std::to_string(engineRestartCount_) + " 次)");
        std::weak_ptr<EngineSupervisor> weak = weak_from_this();
        // Goes through reconcileEngineInput rather than startEngine, because the input may have
        // changed or gone during the delay.
        config_.mainQueue->asyncAfter(kRestartDelay, [weak] {
            if (auto self = weak.lock()) self->reconcileEngineInput();
        });
    } else {
        presentEngineAlert(kRestartLimitDetail);
    }
}

void EngineSupervisor::requestPlannedEngineStop(const std::shared_ptr<SupervisedProcess>& process) {
    const pid_t pid = process->processIdentifier();
    // The insertion doubles as the test for a repeated request, so a process gets one SIGTERM and
    // one kill timer however often this is called.
    if (!plannedEngineStopPIDs_.insert(pid).second) return;
    if (process->isRunning()) process->signal(SIGTERM);
    std::weak_ptr<EngineSupervisor> weakSelf = weak_from_this();
    std::weak_ptr<SupervisedProcess> weakProcess = process;
    config_.mainQueue->asyncAfter(kPlannedStopKillDelay, [weakSelf, weakProcess, pid] {
        auto self = weakSelf.lock();
        auto process = weakProcess.lock();
        // The pid is still in the set as long as handleTermination has not dealt with the exit, so
        // a stop that is already finished is left alone.
        if (self && process && self->plannedEngineStopPIDs_.count(pid) != 0 && process->isRunning()) {
            process->signal(SIGKILL);
        }
    });
}

void EngineSupervisor::presentEngineAlert(const std::string& detail) {
    EngineAlert alert {"音频引擎未启动",
                       detail.empty() ? "未找到音频引擎组件，麦克风处理将不可用。请重新安装 VESK Studio。"
                                      : "音频引擎启动失败：" + detail + "\n麦克风处理将不可用。",
                       "好"};
    // The posted call needs only the delegate, so the alert appears even if the supervisor is gone
    // by then. Posting also lets the caller finish its state changes before the alert is shown.
    std::weak_ptr<EngineSupervisorDelegate> delegate = config_.delegate;
    config_.mainQueue->async([delegate, alert = std::move(alert)] {
        if (auto d = delegate.lock()) d->showEngineAlert(alert);
    });
}

// Blocks the main queue for at most about 6 s with the default graces: 1 s after SIGTERM, then 5 s
// after SIGKILL.
void EngineSupervisor::stopEngineForTermination() {
    const auto process = engineProcess_;
    if (!process || !process->isRunning()) return;
    process->signal(SIGTERM);
    if (process->waitUntilExit(config_.terminateGrace)) return;
    process->signal(SIGKILL);
    // SIGKILL cannot be refused, but a process stuck in the kernel (a hung device or file
    // system) can take arbitrarily long to go; quitting must not hang on it.
    if (!process->waitUntilExit(config_.killGrace)) {
        Log::warn("引擎进程在 SIGKILL 后仍未退出 (pid=" + std::to_string(process->processIdentifier()) + ")");
    }
}

// MARK: - Default input

void EngineSupervisor::scheduleApplyDefaultInput(int attempt) {
    const auto store = defaults();
    // Switching is on unless the setting exists and is false; a missing key counts as yes.
    if (store->objectExists(kAutoSetDefaultInputKey) && !store->boolForKey(kAutoSetDefaultInputKey)) return;
    if (defaultInputApplied_) return;
    if (attempt >= kMaxDefaultInputAttempts) return;
    std::weak_ptr<EngineSupervisor> weak = weak_from_this();
    // Attempt 0 runs after 2 s and each further one 3 s later. Attempts 0 to 20 are allowed, so
    // the last comes about 62 s after the first call.
    config_.mainQueue->asyncAfter(attempt == 0 ? kFirstDefaultInputDelay : kNextDefaultInputDelay, [weak, attempt] {
        if (auto self = weak.lock()) self->applyDefaultInput(attempt);
    });
}

// An engine that has been told to stop does not count, even while it still runs; otherwise the
// default could be switched to a microphone about to fall silent.
bool EngineSupervisor::engineOnDesiredInput() const {
    return desiredEngineInputUID_ && engineProcess_ && engineProcess_->isRunning() && engineInputUID_ &&
           *engineInputUID_ == *desiredEngineInputUID_ &&
           plannedEngineStopPIDs_.count(engineProcess_->processIdentifier()) == 0;
}

void EngineSupervisor::applyDefaultInput(int attempt) {
    if (appTerminating_ || defaultInputApplied_) return;
    // Ends the attempts without a retry, unlike a virtual microphone that has not appeared yet,
    // which is looked for again.
    if (!engineOnDesiredInput()) return;
    if (!config_.devices->findDevice(config_.virtualMicUID)) {
        scheduleApplyDefaultInput(attempt + 1);
        return;
    }
    // Set also when no switch follows below. It ends the attempts and lets keepDefaultInputSwitch
    // judge later changes.
    defaultInputApplied_ = true;
    // One registration lasts across engine restarts; a refused one is tried again at the next
    // apply. The callback may come on any thread and therefore only posts.
    if (!watchingDefaultInput_) {
        std::weak_ptr<EngineSupervisor> weak = weak_from_this();
        watchingDefaultInput_ = config_.devices->watchDefaultInput([weak, queue = config_.mainQueue](bool restarted) {
            queue->async([weak, restarted] {
                if (auto self = weak.lock()) self->defaultInputChanged(restarted);
            });
        });
    }
    const auto current = config_.devices->currentDefaultInputUID();
    // Returns before anything is saved, so the virtual microphone is never remembered as the input
    // to go back to.
    if (current == config_.virtualMicUID) {
        defaultInputPicked_ = false;
        return;
    }
    // The user's pick made during this run stands, also when the engine starts again (the
    // microphone or the audio server back); picking the virtual microphone again ends it.
    if (defaultInputPicked_) return;
    if (current) {
        // Kept in the store as well, and before the switch is made, so that a run which ends
        // without restoring leaves the next one something to restore.
        savedDefaultInputUID_ = current;
        defaults()->setString(kPrevDefaultInputKey, *current);
    }
    if (const auto virtualMic = config_.devices->findDevice(config_.virtualMicUID);
        virtualMic && config_.devices->setDefaultInputDevice(*virtualMic)) {
        Log::info("已把系统默认输入设为虚拟麦；原默认为 " + current.value_or("?"));
    }
}

void EngineSupervisor::defaultInputChanged(bool serverRestarted) {
    if (serverRestarted) serverRestartedAt_ = config_.mainQueue->clock()->now();
    std::weak_ptr<EngineSupervisor> weak = weak_from_this();
    // Every event sets its own check, and each check reads the default afresh, so a burst of
    // events needs no merging.
    config_.mainQueue->asyncAfter(kDefaultInputSettle, [weak] {
        if (auto self = weak.lock()) self->keepDefaultInputSwitch(0, std::nullopt);
    });
}

// While the engine processes on the virtual microphone, our switch stands until the user picks
// another input: one that stays the default for a while (the desktop's audio passes through
// others as it follows a switch). An audio server that came back knows nothing of the switch and
// puts back the input it replaced: the switch is made again.
void EngineSupervisor::keepDefaultInputSwitch(int attempt, std::optional<std::string> seen) {
    if (appTerminating_ || !defaultInputApplied_) return;
    const auto current = config_.devices->currentDefaultInputUID();
    if (current == config_.virtualMicUID) {
        defaultInputPicked_ = false;
        return;
    }
    if (defaultInputPicked_ || !savedDefaultInputUID_) return;
    // With the server back at 0 s, the replaced input seen at 4 s is put down to the restart; seen
    // at 12 s, it may be the user's choice.
    const bool serverCameBack =
        serverRestartedAt_ && config_.mainQueue->clock()->now() - *serverRestartedAt_ < kServerRestartWindow;
    std::weak_ptr<EngineSupervisor> weak = weak_from_this();
    if (current && (!serverCameBack || *current != *savedDefaultInputUID_)) {
        // A pick needs two sightings 2 s apart. The first finds nothing in `seen` and passes the
        // UID on; if the second finds a different input, the wait starts over with that one.
        if (current == seen) {
            defaultInputPicked_ = true;
            Log::info("用户已另选系统默认输入: " + *current);
        } else {
            config_.mainQueue->asyncAfter(kPickStands, [weak, current] {
                if (auto self = weak.lock()) self->keepDefaultInputSwitch(0, current);
            });
        }
        return;
    }
    // Reached when there is no default at all, or when the restarted server has put the replaced
    // input back.
    const auto virtualMic = config_.devices->findDevice(config_.virtualMicUID);
    if (engineOnDesiredInput() && virtualMic && config_.devices->setDefaultInputDevice(*virtualMic)) {
        Log::info("音频服务已重启，已重新把系统默认输入设为虚拟麦");
        return;
    }
    // The server, the engine or the virtual microphone not back yet.
    if (attempt >= kMaxDefaultInputAttempts) return;
    // Up to 21 retries, one second apart. Each starts without a sighting and judges the default
    // again from the beginning.
    config_.mainQueue->asyncAfter(std::chrono::seconds(1), [weak, attempt] {
        if (auto self = weak.lock()) self->keepDefaultInputSwitch(attempt + 1, std::nullopt);
    });
}

void EngineSupervisor::restoreDefaultInput() {
    const auto store = defaults();
    // This run's memory comes first; the store covers a default left over from an earlier run.
    const auto saved = savedDefaultInputUID_ ? savedDefaultInputUID_ : store->stringForKey(kPrevDefaultInputKey);
    // The remembered default is forgotten only once nothing is left to put back: a restore that
    // cannot be made now (the audio server gone, the device away) is made by a later run.
    bool settled = true;
    // With nothing saved, or the virtual microphone itself saved, there is nothing to put back,
    // and the entry is simply cleared.
    if (saved && *saved != config_.virtualMicUID) {
        const auto current = config_.devices->currentDefaultInputUID();
        if (!current) {
            settled = false;
        } else if (*current == config_.virtualMicUID) {
            // Only our own switch is undone: a default the user chose meanwhile stays.
            const auto device = config_.devices->findDevice(*saved);
            // Both the device and the system's acceptance are needed; otherwise the saved UID is
            // kept.
            settled = device && config_.devices->setDefaultInputDevice(*device);
            if (settled) Log::info("已还原系统默认输入: " + *saved);
        }
    }
    if (!settled) {
        // `saved` has a value here, since `settled` turns false only inside the branch that
        // checked it.
        Log::warn("系统默认输入暂时无法还原，保留原默认 " + *saved + "，下次运行时还原");
        return;
    }
    // The copy in memory and the one in the store are cleared together; one left behind would be
    // restored by a later call.
    savedDefaultInputUID_.reset();
    store->removeObject(kPrevDefaultInputKey);
}

}  // namespace vesk::app
