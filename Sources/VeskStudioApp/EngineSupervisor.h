#pragma once
#include "AudioDeviceDescriptor.h"
#include "CoreAudioDefaultInput.h"
#include "DispatchQueue.h"
#include "MicrophonePermission.h"
#include "SupervisedProcess.h"
#include "UserDefaults.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk::app {

// The modal warning the application shows for the engine.
struct EngineAlert {
    std::string message;
    std::string informativeText;
    std::string button;
};

// What the supervisor asks of the rest of the application. Called on the main queue.
class EngineSupervisorDelegate {
public:
    virtual ~EngineSupervisorDelegate() = default;
    // The agent service's engine lifecycle status; nothing when there is no service yet.
    virtual void setEngineLifecycleStatus(const std::string& status) = 0;
    virtual void showEngineAlert(const EngineAlert& alert) = 0;
};

// Keeps the audio engine running on the physical input the agent service reports, once the
// microphone may be used: starts it, stops it in a planned way when the input goes or changes,
// restarts it after unplanned exits (three times in a row at most), and switches the system
// default input to the virtual microphone while it runs, putting the previous one back after.
// Every method runs on the main queue; callbacks from other threads hop there first. Delays run
// on the main queue's clock.
class EngineSupervisor final : public std::enable_shared_from_this<EngineSupervisor> {
public:
    using Duration = dispatch::Clock::Duration;

    static constexpr const char* kAutoSetDefaultInputKey = "VeskAutoSetDefaultInput";
    static constexpr const char* kPrevDefaultInputKey = "VeskPrevDefaultInput";
    static constexpr int kMaxRestarts = 3;
    static constexpr int kMaxDefaultInputAttempts = 21;
    static constexpr Duration kRestartDelay = std::chrono::milliseconds(1500);
    static constexpr Duration kLongRun = std::chrono::seconds(30);
    static constexpr Duration kPlannedStopKillDelay = std::chrono::seconds(1);
    static constexpr Duration kFirstDefaultInputDelay = std::chrono::seconds(2);
    static constexpr Duration kNextDefaultInputDelay = std::chrono::seconds(3);
    // A restarted audio server puts back the input our switch replaced, on its own or once the
    // desktop's audio tells it what that was: such a change within this is not the user's pick.
    static constexpr Duration kServerRestartWindow = std::chrono::seconds(10);
    // The events of one change arrive together; they are judged once all are in.
    static constexpr Duration kDefaultInputSettle = std::chrono::milliseconds(500);
    // Another default input that stands this long is the user's pick.
    static constexpr Duration kPickStands = std::chrono::seconds(2);
    // The engine reports its meters 20 times a second on the control connection: silence longer
    // than this once it has spoken means it hangs. One that never spoke since its launch gets the
    // longer bound (the agent's reconnect delay and a slow start fit in it).
    static constexpr Duration kEngineQuietBound = std::chrono::seconds(3);
    static constexpr Duration kEngineStartBound = std::chrono::seconds(10);
    static constexpr Duration kEngineWatchInterval = std::chrono::milliseconds(500);
    // How long an engine the application starts plays silence while it waits for the profile.
    static constexpr std::chrono::milliseconds kProfileWait{5000};

    struct Configuration {
        std::shared_ptr<dispatch::DispatchQueue> mainQueue;
        std::weak_ptr<EngineSupervisorDelegate> delegate;
        std::shared_ptr<MicrophonePermission> permission = MicrophonePermission::system();
        std::shared_ptr<DefaultInputDevices> devices = DefaultInputDevices::system();
        std::shared_ptr<UserDefaults> defaults;
        std::string engineSocket;
        std::string virtualMicUID = "VeskVirtualMic:0";
        // The packaged engine: see packagedEngine().
        std::optional<std::filesystem::path> resourceFolder;
        std::optional<std::string> engineBinFromEnvironment;  // VESK_ENGINE_BIN
        std::filesystem::path micTestRawRoot;
        std::filesystem::path micTestCacheRoot;
        std::filesystem::path logDir;  // "engine.log" goes here
        // How long shutdown waits for the engine after SIGTERM, and then after SIGKILL.
        std::chrono::milliseconds terminateGrace {1000};
        std::chrono::milliseconds killGrace {5000};
        // How long the engine's control connection has been silent (none: nobody listens to it,
        // and the engine is not watched). Messages waiting unread are not silence: after a stall
        // of the application itself they have not been read yet, though the engine sent them.
        std::function<std::optional<Duration>()> engineQuietFor;
    };

    // The application's configuration: socket, folders and engine from the process environment.
    static Configuration defaultConfiguration(std::shared_ptr<dispatch::DispatchQueue> mainQueue,
                                              std::weak_ptr<EngineSupervisorDelegate> delegate);

    static std::shared_ptr<EngineSupervisor> create(Configuration configuration);

    // MARK: Engine supervision
    void handlePhysicalInputChanged(const std::optional<agent::AudioDeviceDescriptor>& descriptor);
    void prepareMicrophoneAccess();
    // Any thread.
    void completeMicrophoneAccess(bool granted);
    void publishEngineLifecycleStatus();
    void reconcileEngineInput();
    void startEngine(const std::string& inputDeviceUID);
    void requestPlannedEngineStop(const std::shared_ptr<SupervisedProcess>& process);
    // Any thread; the alert is shown from the main queue.
    void presentEngineAlert(const std::string& detail);

    // MARK: Default input
    void scheduleApplyDefaultInput(int attempt);
    void restoreDefaultInput();
    // The default input may have changed; `serverRestarted`: the audio server came back.
    void defaultInputChanged(bool serverRestarted);

    // MARK: Shutdown
    // Stops engine starts, restarts, reconciling and default-input switching.
    void beginTermination() { appTerminating_ = true; }
    // SIGTERM; after terminateGrace SIGKILL; then waits at most killGrace for the exit. Blocks.
    void stopEngineForTermination();

    // The engine's argument vector (without the program name).
    std::vector<std::string> engineArguments(const std::string& inputDeviceUID) const;
    // <prefix>/libexec/VeskStudio/vesk_engine for the resource folder <prefix>/share/VeskStudio.
    static std::filesystem::path packagedEngine(const std::filesystem::path& resourceFolder);
    // Candidate engine executables in order of preference.
    std::vector<std::filesystem::path> engineCandidates() const;

    // State, for the application and for tests.
    const std::shared_ptr<SupervisedProcess>& engineProcess() const { return engineProcess_; }
    const std::optional<std::string>& engineInputUID() const { return engineInputUID_; }
    const std::optional<std::string>& desiredEngineInputUID() const { return desiredEngineInputUID_; }
    const std::set<pid_t>& plannedEngineStopPIDs() const { return plannedEngineStopPIDs_; }
    bool microphonePermissionResolved() const { return microphonePermissionResolved_; }
    bool microphonePermissionGranted() const { return microphonePermissionGranted_; }
    int engineRestartCount() const { return engineRestartCount_; }
    bool appTerminating() const { return appTerminating_; }
    const std::optional<std::string>& savedDefaultInputUID() const { return savedDefaultInputUID_; }
    bool defaultInputApplied() const { return defaultInputApplied_; }
    void setDefaultInputApplied(bool applied) { defaultInputApplied_ = applied; }
    const Configuration& configuration() const { return config_; }

private:
    explicit EngineSupervisor(Configuration configuration);

    void handleTermination(const std::shared_ptr<SupervisedProcess>& process, int status,
                           dispatch::Clock::TimePoint launchedAt);
    void scheduleEngineWatch(const std::shared_ptr<SupervisedProcess>& process, dispatch::Clock::TimePoint launchedAt);
    void watchEngine(const std::shared_ptr<SupervisedProcess>& process, dispatch::Clock::TimePoint launchedAt);
    void applyDefaultInput(int attempt);
    bool engineOnDesiredInput() const;
    void keepDefaultInputSwitch(int attempt, std::optional<std::string> seen);
    void setEngineLifecycleStatus(const std::string& status);
    std::shared_ptr<UserDefaults> defaults() const;

    const Configuration config_;
    std::shared_ptr<SupervisedProcess> engineProcess_;
    std::optional<std::string> engineInputUID_;
    std::optional<std::string> desiredEngineInputUID_;
    std::set<pid_t> plannedEngineStopPIDs_;
    bool microphonePermissionResolved_ = false;
    bool microphonePermissionGranted_ = false;
    int engineRestartCount_ = 0;
    bool appTerminating_ = false;
    std::optional<std::string> savedDefaultInputUID_;
    bool defaultInputApplied_ = false;
    // Since our switch: the user chose another default input (theirs to keep for the rest of the
    // run, until the virtual microphone is the default again); when the audio server last came back.
    bool defaultInputPicked_ = false;
    std::optional<dispatch::Clock::TimePoint> serverRestartedAt_;
    bool watchingDefaultInput_ = false;
};

}  // namespace vesk::app
