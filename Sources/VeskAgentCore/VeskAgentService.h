#pragma once
#include "AgentRouter.h"
#include "AgentWebSocketServer.h"
#include "ApoBridgeCoalescer.h"
#include "AudioDeviceDescriptor.h"
#include "AudioDeviceHardware.h"
#include "AudioDeviceWatcher.h"
#include "ControlBridgeClient.h"
#include "DeviceStateStore.h"
#include "JSONValue.h"
#include "MacDeviceModule.h"
#include "MacDeviceModuleManager.h"
#include "MacDevicePlugin.h"
#include "MicTestService.h"
#include "PhysicalInputBindingTracker.h"
#include "StaticHTTPServer.h"

#include <Clock.h>
#include <DispatchQueue.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk::agent {

// Wires the agent together: router, static HTTP and WebSocket servers, device watcher and, with an
// engine socket, the bridge client, the parameter coalescer and the microphone-test service. It
// keeps and publishes the engine status, scans devices and reports the physical input, pushes the
// whole active profile on every new engine session and active-profile change, and forwards engine
// events to the interface.
//
// Threads: start/stop and the first scan on the caller's; later scans on the watcher's queue;
// router hooks on the WebSocket queue; bridge callbacks on the bridge's threads. Every callback
// the service installs holds its target weakly.
class VeskAgentService : public std::enable_shared_from_this<VeskAgentService> {
public:
    // What a client needs to reach this agent, given to onReady once both servers listen.
    struct ReadyInfo {
        std::uint16_t wsPort = 0;
        std::string token;
        std::string httpBase;  // "http://127.0.0.1:<port>", no trailing "/"
        std::int32_t pid = 0;
        friend bool operator==(const ReadyInfo&, const ReadyInfo&) = default;
    };
    // A diagnostics export's folder and zip path (empty when none), or nothing on failure.
    using DiagnosticsExport = std::function<std::optional<std::pair<std::string, std::string>>(const JSONValue& health)>;

    struct Options {
        // The WebSocket server's limits (its allowed origin port is the HTTP server's).
        AgentWebSocketServer::Options webSocket;
        // The page server's limits.
        StaticHTTPServer::Options http;
        // The audio system the scans read; the platform's when null.
        std::shared_ptr<AudioDeviceHardware> hardware;
        // Time of the bridge, the coalescer, the microphone test and the start-up watchdog.
        std::shared_ptr<dispatch::Clock> clock;
        // The endpoint file ("agent-endpoint.json", EndpointDiscovery::defaultFileURL() for the
        // application): written once both servers listen, removed at stop. None: no file.
        std::optional<std::filesystem::path> endpointFile;
        DiagnosticsExport exportDiagnostics;
        double coalescingDelay = 0.06;
        double requestTimeout = 5.0;
        double pingInterval = 5.0;
        double deadAfter = 15.0;
        double retryDelay = 1.0;
        double startupWatchdogSeconds = 20.0;
    };

    static const std::set<std::string, std::less<>> engineLifecycleBlockedStatuses;

    // Descriptors the servers' connections never take: the stores, the engine and its sockets,
    // the audio system, the window and the log need them whatever local programs connect.
    static constexpr std::size_t reservedDescriptors = 256;
    // The options with both servers' connection caps lowered, where needed, to fit the open-file
    // limit: all their connections together within half of it and outside the reserve.
    static Options boundedByOpenFiles(Options options, std::size_t openFileLimit);
    // The process's open-file limit in force (its soft limit).
    static std::size_t openFileLimit();

    static std::shared_ptr<VeskAgentService> create(
        std::shared_ptr<const MacDeviceModuleManager> moduleManager, const MacDeviceModule& defaultDeviceModule,
        const MacDeviceModule& shellModule, std::filesystem::path bridgeDir,
        std::shared_ptr<MacDeviceRuntime> deviceRuntime, std::shared_ptr<DeviceStateStore> store,
        std::shared_ptr<DeviceStateStore> shellModeStore, std::string token,
        std::optional<std::string> bridgeSocketPath, std::filesystem::path micTestRawRoot,
        std::filesystem::path micTestCacheRoot, Options options);
    ~VeskAgentService();
    VeskAgentService(const VeskAgentService&) = delete;
    VeskAgentService& operator=(const VeskAgentService&) = delete;

    // Opens both servers and wires everything; false when either server cannot start.
    bool start(std::uint16_t preferredWebSocketPort, std::function<void(const ReadyInfo&)> onReady);
    void stop();

    // Records and publishes the engine lifecycle status; any thread.
    void setEngineLifecycleStatus(const std::string& status);
    std::string engineLifecycleStatus() const;
    // One message to the admitted interface client, dropped when there is none.
    void pushToUI(const JSONValue& message);
    // One device scan.
    void refreshDevices();

    const std::shared_ptr<DeviceStateStore>& store() const { return store_; }
    AgentRouter& router() { return *router_; }
    std::uint16_t httpPort() const { return httpPort_.load(); }
    std::uint16_t wsPort() const { return wsPort_.load(); }
    // The engine bridge while the service runs with an engine socket (health, diagnostics).
    std::shared_ptr<ControlBridgeClient> bridge() const;
    std::shared_ptr<AgentWebSocketServer> webSocket() const;

    void setOnEngineEstablished(std::function<void()> callback);
    void setOnPhysicalInputChanged(std::function<void(const std::optional<AudioDeviceDescriptor>&)> callback);

private:
    VeskAgentService(std::shared_ptr<const MacDeviceModuleManager> moduleManager,
                     const MacDeviceModule& defaultDeviceModule, const MacDeviceModule& shellModule,
                     std::filesystem::path bridgeDir, std::shared_ptr<MacDeviceRuntime> deviceRuntime,
                     std::shared_ptr<DeviceStateStore> store, std::shared_ptr<DeviceStateStore> shellModeStore,
                     std::string token, std::optional<std::string> bridgeSocketPath,
                     std::filesystem::path micTestRawRoot, std::filesystem::path micTestCacheRoot, Options options);

    void startEngineBridge();
    void forwardActiveProfileToEngine();
    std::vector<Change> activeProfileChanges(std::string* profileId = nullptr, bool* hasProfile = nullptr) const;
    // A batch the engine refused with "ERR_APPLY_FAILED": the whole active profile once more.
    void repairEngineParameters(const ControlResult& refused, ApoBridgeCoalescer::Completion done);
    void bridgeStateChanged(ControlBridgeClient::State state);
    void engineEvent(const std::string& name, const JSONValue& payload);
    // Sets the status when `allowed` holds for the current status and generation, all under the
    // status lock, then publishes it. False when it was not set.
    bool setEngineLifecycleStatusIf(const std::string& status,
                                    const std::function<bool(const std::string& current, std::uint64_t generation)>& allowed);
    void armStartupWatchdog(std::uint64_t generation);
    void readinessReported(bool http, std::uint16_t port);
    void exportDiagnostics();

    const std::shared_ptr<DeviceStateStore> store_;
    const std::unique_ptr<AgentRouter> router_;
    const std::string token_;
    // Per launch, random: proves a request for the microphone-test takes comes from the
    // logged-in interface, which alone receives the take URLs carrying it.
    const std::string mediaKey_;
    const std::shared_ptr<const MacDeviceModuleManager> moduleManager_;
    const std::shared_ptr<MacDeviceRuntime> deviceRuntime_;
    const std::optional<std::string> bridgeSocketPath_;
    const std::filesystem::path micTestRawRoot_;
    const std::filesystem::path micTestCacheRoot_;
    const Options options_;
    const std::shared_ptr<dispatch::Clock> clock_;
    const std::shared_ptr<AudioDeviceHardware> hardware_;
    std::unique_ptr<StaticHTTPServer> http_;
    const std::shared_ptr<AudioDeviceWatcher> deviceWatcher_;
    // The start-up watchdog's queue.
    const std::shared_ptr<dispatch::DispatchQueue> watchdogQueue_;

    // Guards the parts made in start and dropped in stop, which other threads read.
    mutable std::mutex partsLock_;
    std::shared_ptr<ControlBridgeClient> bridge_;
    std::shared_ptr<ApoBridgeCoalescer> coalescer_;
    std::shared_ptr<MicTestService> micTest_;
    // Made in start once the HTTP port is known: a browser may open it only from that origin.
    std::shared_ptr<AgentWebSocketServer> ws_;
    std::function<void()> onEngineEstablished_;
    std::function<void(const std::optional<AudioDeviceDescriptor>&)> onPhysicalInputChanged_;

    // Never held while pushing or calling another component (the router's own lock aside).
    mutable std::mutex engineStatusLock_;
    std::string engineLifecycleStatus_ = "starting";
    std::uint64_t engineStartupGeneration_ = 0;

    std::atomic<std::uint16_t> httpPort_{0};
    std::atomic<std::uint16_t> wsPort_{0};

    std::mutex readinessLock_;
    std::condition_variable httpPortKnown_;
    bool httpReady_ = false;
    bool wsReady_ = false;
    std::function<void(const ReadyInfo&)> onReady_;

    // Scans run on the caller's thread first, then on the watcher's queue.
    std::mutex scanLock_;
    PhysicalInputBindingTracker physicalInputTracker_;
};

}  // namespace vesk::agent
