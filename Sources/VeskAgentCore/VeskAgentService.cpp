/*
 * Joins an HTTP and a WebSocket server to the engine bridge, the audio device watcher and the
 * microphone test. start brings up HTTP first, because the WebSocket server needs its port, then
 * the bridge, the device scan and the watcher. Interface requests reach the router, whose
 * parameter changes go through the coalescer to the engine; engine events come back through
 * pushToUI. Callbacks that outlive a call hold the service weakly, so a late one does nothing.
 * Pointers to the parts are copied under partsLock_ and used after it is released.
 */
#include "VeskAgentService.h"

#include "AgentRouterMessages.h"
#include "DefaultProfile.h"

#include "EndpointDiscovery.h"
#include "Log.h"
#include "MacDeviceRuntimeAdapter.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace vesk::agent {

using Object = JSONValue::Object;

namespace {

// The answer given when the bridge or the coalescer is already gone, so that a caller waiting on
// its completion still gets one.
ControlResult bridgeUnavailable() {
    return ControlResult::Err("ERR_DISCONNECTED", "bridge unavailable");
}

std::string errorText(const ControlResult& result) {
    return result.errorMessage.empty() ? result.errorCode : result.errorMessage;
}

std::vector<StaticHTTPServer::Mount> mountsFor(const MacDeviceModuleManager& manager,
                                               const std::filesystem::path& bridgeDir) {
    std::vector<StaticHTTPServer::Mount> mounts;
    for (const auto& mount : manager.httpMounts()) mounts.push_back({mount.prefix, mount.folder});
    mounts.push_back({"ui", bridgeDir});
    return mounts;
}

}  // namespace

// While one of these is set, bridgeStateChanged leaves the status alone, so a bridge that connects
// or drops does not hide a permission or device problem. setEngineLifecycleStatus does not consult
// the set and is the way out of it.
const std::set<std::string, std::less<>> VeskAgentService::engineLifecycleBlockedStatuses = {
    "waitingPermission", "permissionDenied", "waitingDevice"};

// start and the callbacks rely on weak_from_this, which yields an empty pointer unless a
// shared_ptr owns the object; creating the service here ensures one does.
std::shared_ptr<VeskAgentService> VeskAgentService::create(
    std::shared_ptr<const MacDeviceModuleManager> moduleManager, const MacDeviceModule& defaultDeviceModule,
    const MacDeviceModule& shellModule, std::filesystem::path bridgeDir, std::shared_ptr<MacDeviceRuntime> deviceRuntime,
    std::shared_ptr<DeviceStateStore> store, std::shared_ptr<DeviceStateStore> shellModeStore, std::string token,
    std::optional<std::string> bridgeSocketPath, std::filesystem::path micTestRawRoot,
    std::filesystem::path micTestCacheRoot, Options options) {
    return std::shared_ptr<VeskAgentService>(new VeskAgentService(
        std::move(moduleManager), defaultDeviceModule, shellModule, std::move(bridgeDir), std::move(deviceRuntime),
        std::move(store), std::move(shellModeStore), std::move(token), std::move(bridgeSocketPath),
        std::move(micTestRawRoot), std::move(micTestCacheRoot), std::move(options)));
}

VeskAgentService::VeskAgentService(std::shared_ptr<const MacDeviceModuleManager> moduleManager,
                                   const MacDeviceModule& defaultDeviceModule, const MacDeviceModule& shellModule,
                                   std::filesystem::path bridgeDir, std::shared_ptr<MacDeviceRuntime> deviceRuntime,
                                   std::shared_ptr<DeviceStateStore> store,
                                   std::shared_ptr<DeviceStateStore> shellModeStore, std::string token,
                                   std::optional<std::string> bridgeSocketPath, std::filesystem::path micTestRawRoot,
                                   std::filesystem::path micTestCacheRoot, Options options)
    : store_(std::move(store)),
      router_(std::make_unique<AgentRouter>(store_, std::move(shellModeStore), defaultDeviceModule.manifest.deviceKey,
                                            "/" + shellModule.routePrefix + "/index.html")),
      token_(std::move(token)),
      mediaKey_(DefaultProfile::generateId()),
      moduleManager_(std::move(moduleManager)),
      deviceRuntime_(std::move(deviceRuntime)),
      bridgeSocketPath_(std::move(bridgeSocketPath)),
      micTestRawRoot_(std::move(micTestRawRoot)),
      micTestCacheRoot_(std::move(micTestCacheRoot)),
      // Made here, so every service, the application's and each test's, keeps within the limit.
      options_(boundedByOpenFiles(std::move(options), openFileLimit())),
      clock_(options_.clock ? options_.clock : dispatch::Clock::system()),
      hardware_(options_.hardware ? options_.hardware : AudioDeviceHardware::system()),
      deviceWatcher_(std::make_shared<AudioDeviceWatcher>(hardware_, clock_)),
      watchdogQueue_(dispatch::DispatchQueue::makeSerial("com.vesk.studio.agent.watchdog", clock_)) {
    router_->applyLogControlsFromStore();
    // The same mediaKey_ is handed to the microphone test in startEngineBridge. The two must
    // agree, since the alias answers 403 to a request with another key.
    http_ = std::make_unique<StaticHTTPServer>(
        mountsFor(*moduleManager_, bridgeDir), shellModule.routePrefix,
        std::vector<StaticHTTPServer::Alias>{{"/mictest/", micTestCacheRoot_, mediaKey_}}, options_.http);
}

VeskAgentService::Options VeskAgentService::boundedByOpenFiles(Options options, std::size_t openFileLimit) {
    // The smaller of half the limit and what the reserve leaves. Comparing before subtracting
    // keeps the unsigned difference from wrapping when the limit is below the reserve.
    const std::size_t budget =
        std::min(openFileLimit / 2, openFileLimit > reservedDescriptors ? openFileLimit - reservedDescriptors : 0);
    auto& ws = options.webSocket;
    auto& http = options.http;
    // Caps that fit the budget together stay as they are. With a budget of 128 and caps of 100 and
    // 32, the WebSocket gets 85 (two thirds of 128), which leaves a share of 43, so HTTP keeps its
    // 32.
    if (ws.maxConnections + http.maxConnections > budget) {
        // Two thirds to the WebSocket, where logins wait among the crowd; a few places each at least.
        ws.maxConnections = std::min(ws.maxConnections, std::max<std::size_t>(budget * 2 / 3, 6));
        // The floor of 6 can lie above a very small budget, so the subtraction is guarded: a
        // budget of 4 gives a share of 0, and HTTP falls back to its floor of 2.
        const std::size_t httpShare = budget > ws.maxConnections ? budget - ws.maxConnections : 0;
        http.maxConnections = std::min(http.maxConnections, std::max<std::size_t>(httpShare, 2));
    }
    // Waiting connections, four times the cap with logins under way, leave room for the admitted
    // client and one closing.
    const std::size_t pendingRoom = ws.maxConnections > 6 ? (ws.maxConnections - 2) / 4 : 1;
    // A cap of 85 allows (85 - 2) / 4 = 20 waiting connections, if the option asks for that many.
    // The outer maximum keeps at least one place, without which no login could begin.
    ws.maxPendingConnections = std::max<std::size_t>(std::min(pendingRoom, ws.maxPendingConnections), 1);
    return options;
}

std::size_t VeskAgentService::openFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > std::numeric_limits<std::size_t>::max()) {
        // A failed query and an unlimited process both count as no limit; the budget is then so
        // large that ordinary caps are left unchanged.
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

VeskAgentService::~VeskAgentService() {
    // The servers call into the router; they go before it.
    std::shared_ptr<AgentWebSocketServer> ws;
    {
        std::lock_guard<std::mutex> guard(partsLock_);
        // Moved out under the lock and released after it, so the server's teardown does not run
        // with partsLock_ held. Its request handler has a plain pointer to the router, which must
        // therefore still exist.
        ws = std::move(ws_);
    }
    ws.reset();
    http_.reset();
}

// -- start and stop ------------------------------------------------------------------------------

bool VeskAgentService::start(std::uint16_t preferredWebSocketPort, std::function<void(const ReadyInfo&)> onReady) {
    {
        std::lock_guard<std::mutex> guard(readinessLock_);
        onReady_ = std::move(onReady);
    }
    // The servers and parts keep these callbacks while the service owns them; a strong pointer
    // would form a cycle, and the service would never be destroyed.
    const std::weak_ptr<VeskAgentService> weak = weak_from_this();
    if (!http_->start([weak](std::uint16_t port) {
            if (auto self = weak.lock()) self->readinessReported(true, port);
        })) {
        Log::error("HTTP server could not start");
        return false;
    }
    // The HTTP server reports its port on its own thread at once; the WebSocket server needs it
    // for the origin check.
    std::uint16_t httpPort = 0;
    {
        std::unique_lock<std::mutex> lock(readinessLock_);
        // The condition is tested before waiting, so a port reported earlier is not missed. A port
        // that is still 0 afterwards makes start fail below.
        httpPortKnown_.wait_for(lock, std::chrono::seconds(10), [this] { return httpReady_; });
        httpPort = httpPort_.load();
    }
    auto wsOptions = options_.webSocket;
    wsOptions.httpPort = httpPort;
    auto ws = std::make_shared<AgentWebSocketServer>(
        [router = router_.get()](const JSONValue& request) { return router->handle(request); }, token_, wsOptions);
    {
        std::lock_guard<std::mutex> guard(partsLock_);
        // Stored before the server starts, so callbacks that run as soon as it listens already
        // find it through webSocket().
        ws_ = ws;
    }
    if (httpPort == 0 || !ws->start(preferredWebSocketPort, [weak](std::uint16_t port) {
            if (auto self = weak.lock()) self->readinessReported(false, port);
        })) {
        Log::error("WebSocket server could not start");
        // HTTP is listening by now and would go on doing so after a failed start.
        http_->stop();
        return false;
    }

    // Without a socket path the service runs with no engine: requests, device scans and the
    // interface still work.
    if (bridgeSocketPath_) startEngineBridge();

    router_->setOnExportDiagnostics([weak] {
        if (auto self = weak.lock()) self->exportDiagnostics();
    });
    // One scan now fills the device list without waiting for a change. The watcher's callback
    // ignores the list it is given, since refreshDevices enumerates the devices again and filters
    // them.
    refreshDevices();
    deviceWatcher_->setOnChange([weak](std::vector<AudioDeviceDescriptor>) {
        if (auto self = weak.lock()) self->refreshDevices();
    });
    deviceWatcher_->start();
    return true;
}

void VeskAgentService::startEngineBridge() {
    const std::weak_ptr<VeskAgentService> weak = weak_from_this();
    auto bridge = ControlBridgeClient::create(*bridgeSocketPath_, options_.requestTimeout, options_.pingInterval,
                                              options_.deadAfter, clock_);
    // The coalescer and the microphone test get the bridge weakly, so stop can let go of it while
    // they still exist; what they send later is answered with ERR_DISCONNECTED.
    const std::weak_ptr<ControlBridgeClient> weakBridge = bridge;

    auto coalescer = ApoBridgeCoalescer::create(
        options_.coalescingDelay,
        [weak, weakBridge](const std::vector<Change>& changes, ApoBridgeCoalescer::Completion done) {
            auto bridge = weakBridge.lock();
            if (!bridge) return done(bridgeUnavailable());
            bridge->requestBatch("setBatch", changes, [weak, done](const ControlResult& result) {
                // One error code leads to a repair. Success and other errors go straight to the
                // completion, as does the refusal itself when the service is gone.
                if (result.ok || result.errorCode != "ERR_APPLY_FAILED") return done(result);
                auto self = weak.lock();
                if (!self) return done(result);
                self->repairEngineParameters(result, done);
            });
        },
        clock_);
    const std::weak_ptr<ApoBridgeCoalescer> weakCoalescer = coalescer;

    // Single and batched changes from the router enter the same coalescer, so both reach the
    // engine by one path, with the same repair on refusal.
    router_->setOnApoSet([weakCoalescer](const std::string& path, const JSONValue& value) {
        if (auto coalescer = weakCoalescer.lock()) coalescer->enqueue({Change{path, value}});
    });
    router_->setOnApoSetBatch([weakCoalescer](const std::vector<Change>& changes) {
        if (auto coalescer = weakCoalescer.lock()) coalescer->enqueue(changes);
    });
    bridge->setOnEstablished([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Runs at each connection, not just the first, so an engine that comes back is sent the
        // active profile again before the application hears of it.
        self->forwardActiveProfileToEngine();
        std::function<void()> established;
        {
            std::lock_guard<std::mutex> guard(self->partsLock_);
            // Copied under the lock and called outside it, so the callback may itself call
            // functions that take partsLock_, such as setOnEngineEstablished.
            established = self->onEngineEstablished_;
        }
        if (established) established();
    });
    router_->setOnActiveProfileChanged([weak] {
        if (auto self = weak.lock()) self->forwardActiveProfileToEngine();
    });
    bridge->setOnStatusChange([weak](ControlBridgeClient::State state) {
        if (auto self = weak.lock()) self->bridgeStateChanged(state);
    });

    // The microphone test sends its own settings directly over the bridge, past the coalescer. The
    // second callback lets it flush the changes still waiting there and learn when that is done;
    // otherwise a direct setting could overtake them.
    auto micTest = MicTestService::create(
        micTestRawRoot_, micTestCacheRoot_,
        [weakBridge](const std::string& path, const JSONValue& value, MicTestService::Completion done) {
            auto bridge = weakBridge.lock();
            if (!bridge) return done(bridgeUnavailable());
            bridge->request("set", path, value, std::move(done));
        },
        [weakCoalescer](MicTestService::Completion done) {
            auto coalescer = weakCoalescer.lock();
            if (!coalescer) return done(bridgeUnavailable());
            coalescer->flushAndWait(std::move(done));
        },
        [weak](const JSONValue& message) {
            if (auto self = weak.lock()) self->pushToUI(message);
        },
        clock_);
    if (const auto port = httpPort_.load(); port != 0) micTest->setHTTPBase("http://127.0.0.1:" + std::to_string(port));
    micTest->setMediaKey(mediaKey_);
    const std::weak_ptr<MicTestService> weakMicTest = micTest;
    // Held weakly, so the router does not keep the microphone test alive after stop; a late
    // request gets an error object as its answer.
    router_->setOnMicTest([weakMicTest](const std::string& action, const JSONValue& request) -> JSONValue {
        auto micTest = weakMicTest.lock();
        if (!micTest) return Object{{"ok", false}, {"error", "mic test service unavailable"}};
        return micTest->handle(action, request);
    });

    {
        std::lock_guard<std::mutex> guard(partsLock_);
        bridge_ = bridge;
        coalescer_ = coalescer;
        micTest_ = micTest;
    }
    // Connecting comes last, once the callbacks are set and the parts stored, so that the first
    // state change or event finds them in place. The outcome callback is empty because
    // setOnStatusChange already reports the state.
    bridge->connect(
        [weak](const std::string& name, const JSONValue& payload) {
            if (auto self = weak.lock()) self->engineEvent(name, payload);
        },
        [](bool) {}, 0, options_.retryDelay);
}

void VeskAgentService::stop() {
    {
        std::lock_guard<std::mutex> guard(engineStatusLock_);
        // A watchdog still waiting compares its generation with this one, so raising it keeps the
        // timer from announcing "offline" after the stop.
        ++engineStartupGeneration_;
    }
    deviceWatcher_->stop();
    // Cleared before the parts are taken down, so new microphone-test requests do not reach a
    // service that is being stopped.
    router_->setOnMicTest({});
    std::shared_ptr<MicTestService> micTest;
    std::shared_ptr<ApoBridgeCoalescer> coalescer;
    std::shared_ptr<ControlBridgeClient> bridge;
    {
        std::lock_guard<std::mutex> guard(partsLock_);
        // Moving the pointers out means bridge() and the callbacks see none from here on, and a
        // repeated stop finds nothing left to stop twice.
        micTest = std::move(micTest_);
        coalescer = std::move(coalescer_);
        bridge = std::move(bridge_);
    }
    // Users go before what they use: the microphone test needs the coalescer and the bridge, and
    // the coalescer needs the bridge.
    if (micTest) micTest->stopAll();
    micTest.reset();
    if (coalescer) coalescer->cancel();
    coalescer.reset();
    if (bridge) bridge->disconnect();
    bridge.reset();
    if (auto ws = webSocket()) {
        ws->stop();
        // The requests already read are answered before this returns, and later ones are not:
        // a save after stop holds every change the interface was told of.
        if (!ws->queue()->isCurrent()) ws->queue()->sync([] {});
    }
    http_->stop();
    // Removed so that nobody reads the port and token of a service that has stopped.
    if (options_.endpointFile) EndpointDiscovery::removeFile(*options_.endpointFile);
}

// Each server reports its port here on its own. Flags are set and tested under one lock, so the
// second report, whichever server it comes from, sees both set and goes on to publish the address;
// the first returns early.
void VeskAgentService::readinessReported(bool http, std::uint16_t port) {
    bool ready = false;
    std::function<void(const ReadyInfo&)> onReady;
    {
        std::lock_guard<std::mutex> guard(readinessLock_);
        if (http) {
            // Stored before the flag and the notification, so start reads the real port once it
            // wakes.
            httpPort_.store(port);
            httpReady_ = true;
            httpPortKnown_.notify_all();
        } else {
            wsPort_.store(port);
            wsReady_ = true;
        }
        ready = httpReady_ && wsReady_;
        onReady = onReady_;
    }
    if (!ready) return;
    ReadyInfo info{wsPort_.load(), token_, "http://127.0.0.1:" + std::to_string(httpPort_.load()),
                   static_cast<std::int32_t>(::getpid())};
    std::shared_ptr<MicTestService> micTest;
    {
        std::lock_guard<std::mutex> guard(partsLock_);
        micTest = micTest_;
    }
    // There is no microphone test yet if the WebSocket server reports before startEngineBridge has
    // stored it; in that case startEngineBridge sets the address itself from httpPort_.
    if (micTest) micTest->setHTTPBase(info.httpBase);
    if (options_.endpointFile) {
        std::string why;
        // A file that cannot be made private is not published at all; the interface still loads.
        if (!EndpointDiscovery::write(EndpointInfo(info.wsPort, info.token, info.httpBase, info.pid),
                                      *options_.endpointFile, &why)) {
            Log::error("[agent] endpoint file not published: " + why);
        }
    }
    // Called after the attempt to write the endpoint file and with no lock held, so the callback
    // may call back into the service.
    if (onReady) onReady(info);
}

// -- engine --------------------------------------------------------------------------------------

std::shared_ptr<ControlBridgeClient> VeskAgentService::bridge() const {
    std::lock_guard<std::mutex> guard(partsLock_);
    return bridge_;
}

// Reads the id and the profile as one snapshot, so they belong together. The optional outputs let
// a caller tell a missing profile from one that yields no parameters, as both return an empty
// list.
std::vector<Change> VeskAgentService::activeProfileChanges(std::string* profileId, bool* hasProfile) const {
    const auto [id, profile] = store_->activeProfileSnapshot();
    if (profileId != nullptr) *profileId = id;
    if (hasProfile != nullptr) *hasProfile = profile.has_value();
    std::vector<Change> changes;
    if (id.empty() || !profile) return changes;
    for (auto& [path, value] : MacDeviceRuntimeAdapter::bridgeLeaves(deviceRuntime_.get(), id, *profile)) {
        changes.push_back(Change{std::move(path), std::move(value)});
    }
    return changes;
}

void VeskAgentService::forwardActiveProfileToEngine() {
    std::string id;
    bool hasProfile = false;
    auto changes = activeProfileChanges(&id, &hasProfile);
    if (id.empty() || !hasProfile) return;
    // Counted now because the list is moved away before the log line is written.
    const std::size_t count = changes.size();
    std::shared_ptr<ApoBridgeCoalescer> coalescer;
    {
        std::lock_guard<std::mutex> guard(partsLock_);
        coalescer = coalescer_;
    }
    if (coalescer) coalescer->sendImmediately(std::move(changes));
    Log::info("向引擎转发 active profile '" + id + "' 的 " + std::to_string(count) + " 个 apo 参数");
}

// The engine keeps a value it cannot read in its tree and refuses every later change until a
// readable one replaces it. The whole profile holds readable values for every parameter it
// knows, so it is sent once more; a second refusal is the engine's fault and is reported, not
// retried, so a value the profile does not cover cannot make the agent loop.
void VeskAgentService::repairEngineParameters(const ControlResult& refused, ApoBridgeCoalescer::Completion done) {
    std::string id;
    auto changes = activeProfileChanges(&id);
    auto bridge = this->bridge();
    // An empty list covers a missing active profile as well. The original refusal is then handed
    // on, so the completion is called on this path too.
    if (changes.empty() || !bridge) {
        Log::error("[bridge] engine refused parameters (" + errorText(refused) + ") and no profile can repair it");
        return done(refused);
    }
    Log::warn("[bridge] engine refused parameters (" + errorText(refused) + "); resending active profile '" + id +
              "' (" + std::to_string(changes.size()) + " parameters)");
    // Goes to the bridge directly: sent through the coalescer, a second refusal would lead back
    // into this function and repeat without end.
    bridge->requestBatch("setBatch", changes, [done = std::move(done)](const ControlResult& result) {
        if (!result.ok) {
            Log::error("[bridge] engine fault: the whole profile was refused too (" + errorText(result) + ")");
        }
        done(result);
    });
}

void VeskAgentService::bridgeStateChanged(ControlBridgeClient::State state) {
    const char* mapped = state == ControlBridgeClient::State::established  ? "online"
                         : state == ControlBridgeClient::State::connecting ? "connecting"
                                                                           : "offline";
    // The blocked set is checked inside the status lock, together with the write.
    setEngineLifecycleStatusIf(mapped, [](const std::string& current, std::uint64_t) {
        return !engineLifecycleBlockedStatuses.contains(current);
    });
    // Done even when the status change was turned down above, since a running microphone test has
    // lost its engine in either case.
    if (state == ControlBridgeClient::State::disconnected) {
        std::shared_ptr<MicTestService> micTest;
        {
            std::lock_guard<std::mutex> guard(partsLock_);
            micTest = micTest_;
        }
        if (micTest) micTest->engineConnectionLost();
    }
}

void VeskAgentService::engineEvent(const std::string& name, const JSONValue& payload) {
    // Meant for the microphone test, so it is not passed on to the interface; other events are
    // wrapped by the router and pushed.
    if (name == "micTestRendered") {
        std::shared_ptr<MicTestService> micTest;
        {
            std::lock_guard<std::mutex> guard(partsLock_);
            micTest = micTest_;
        }
        if (micTest) micTest->handleEngineRendered(payload);
        return;
    }
    pushToUI(router_->eventEnvelope(name, payload));
}

// -- engine status -------------------------------------------------------------------------------

void VeskAgentService::setEngineLifecycleStatus(const std::string& status) {
    // Overrides whatever is set, the blocked statuses included.
    setEngineLifecycleStatusIf(status, [](const std::string&, std::uint64_t) { return true; });
}

std::string VeskAgentService::engineLifecycleStatus() const {
    std::lock_guard<std::mutex> guard(engineStatusLock_);
    return engineLifecycleStatus_;
}

bool VeskAgentService::setEngineLifecycleStatusIf(
    const std::string& status, const std::function<bool(const std::string&, std::uint64_t)>& allowed) {
    bool changed = false;
    std::uint64_t generation = 0;
    {
        // The check and the write are one step: a status set meanwhile by another thread (the
        // application's "permissionDenied", the bridge's "online") is never overwritten by a
        // decision taken on the status before it.
        std::lock_guard<std::mutex> guard(engineStatusLock_);
        // Called with engineStatusLock_ held, so the predicate must not call functions that take
        // it, such as engineLifecycleStatus, which would deadlock.
        if (!allowed(engineLifecycleStatus_, engineStartupGeneration_)) return false;
        changed = engineLifecycleStatus_ != status;
        engineLifecycleStatus_ = status;
        // Done under the lock so that the router receives statuses in the order they were set.
        router_->setEngineStatus(status);
        // "connecting" keeps the generation, so the timer armed at "starting" also covers a bridge
        // that gets no further. If "starting" made it 5, "connecting" leaves it at 5 and the timer
        // may fire; "online" makes it 6 and the timer does nothing.
        if (status != "connecting") ++engineStartupGeneration_;
        generation = engineStartupGeneration_;
    }
    if (changed) {
        pushToUI(router_->deviceListEnvelope());
        pushToUI(router_->deviceStatusEvent(status));
    }
    // Does not depend on a change: setting "starting" again raises the generation and arms a fresh
    // timer, while the older one runs out without effect.
    if (status == "starting") armStartupWatchdog(generation);
    return true;
}

void VeskAgentService::armStartupWatchdog(std::uint64_t generation) {
    // Empty when there is no engine bridge; the timer then ends without touching the status.
    std::weak_ptr<ControlBridgeClient> weakBridge = bridge();
    const auto delay = std::chrono::duration_cast<dispatch::Clock::Duration>(
        std::chrono::duration<double>(options_.startupWatchdogSeconds));
    watchdogQueue_->asyncAfter(delay, [weak = weak_from_this(), weakBridge, generation] {
        auto self = weak.lock();
        auto bridge = weakBridge.lock();
        if (!self || !bridge || bridge->state() == ControlBridgeClient::State::established) return;
        const bool fired = self->setEngineLifecycleStatusIf("offline", [&](const std::string& current, std::uint64_t now) {
            // Tested under the status lock: the generation rules out a start that is over or was
            // replaced, and the status rules out one that has already been settled.
            return now == generation && (current == "starting" || current == "connecting");
        });
        if (fired) Log::warn("引擎 20s 未就绪 → 推送 offline 提示");
    });
}

// -- interface -----------------------------------------------------------------------------------

void VeskAgentService::pushToUI(const JSONValue& message) {
    // Messages are dropped while there is no WebSocket server, as before start has made one.
    if (auto ws = webSocket()) ws->push(message);
}

std::shared_ptr<AgentWebSocketServer> VeskAgentService::webSocket() const {
    std::lock_guard<std::mutex> guard(partsLock_);
    return ws_;
}

// Read at the moment the engine connects, so a callback set after that is first called at the next
// connection.
void VeskAgentService::setOnEngineEstablished(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(partsLock_);
    onEngineEstablished_ = std::move(callback);
}

void VeskAgentService::setOnPhysicalInputChanged(
    std::function<void(const std::optional<AudioDeviceDescriptor>&)> callback) {
    std::lock_guard<std::mutex> guard(partsLock_);
    onPhysicalInputChanged_ = std::move(callback);
}

void VeskAgentService::refreshDevices() {
    // Scans come from start and from the watcher; the lock runs them one at a time and guards
    // physicalInputTracker_. It is still held while the callback below runs, so that callback must
    // not start a scan on the same thread.
    std::lock_guard<std::mutex> scan(scanLock_);
    std::vector<AudioDeviceDescriptor> physical;
    for (auto& device : AudioDeviceWatcher::enumerate(*hardware_)) {
        // Devices with this uid prefix are left out before discovery, so they are neither listed
        // nor chosen as the physical input.
        if (!device.uid.starts_with("VeskVirtualMic")) physical.push_back(std::move(device));
    }
    const auto discovered = moduleManager_->discoverDevices(physical);

    std::optional<AudioDeviceDescriptor> chosen;
    // The current input is kept as long as it is present; otherwise the first device found takes
    // over. With B current, a scan of A and B keeps B, a scan of A and C picks A, and an empty
    // scan leaves no choice.
    if (physicalInputTracker_.currentUID) {
        for (const auto& device : discovered) {
            if (device.descriptor.uid == *physicalInputTracker_.currentUID) chosen = device.descriptor;
        }
    }
    if (!chosen && !discovered.empty()) chosen = discovered.front().descriptor;

    std::string names;
    std::vector<JSONValue> infos;
    for (const auto& device : discovered) {
        if (!names.empty()) names += ", ";
        names += device.descriptor.name;
        infos.push_back(device.deviceInfo());
    }
    Log::info("设备扫描结果：" + std::to_string(discovered.size()) + " 个，" + names);
    // The list message is built by the router, so its devices must be updated before the push.
    router_->updateDevices(std::move(infos));
    pushToUI(router_->deviceListEnvelope());

    if (physicalInputTracker_.update(chosen)) {
        std::function<void(const std::optional<AudioDeviceDescriptor>&)> changed;
        {
            std::lock_guard<std::mutex> guard(partsLock_);
            changed = onPhysicalInputChanged_;
        }
        // Receives an empty optional when no device is left.
        if (changed) changed(chosen);
    }
    if (router_->devices().empty() && router_->isOnDevicePage()) {
        // Cleared before the push, so further scans without a device do not send the interface
        // away again.
        router_->setOnDevicePage(false);
        pushToUI(router_->navigateToShellEnvelope());
    }
}

void VeskAgentService::exportDiagnostics() {
    // Runs on a background queue so that the router's callback returns at once; the outcome
    // reaches the interface later as a pushed message.
    dispatch::DispatchQueue::global(dispatch::DispatchQueue::Priority::utility)->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        const auto bridge = self->bridge();
        // Without a bridge the export still runs, with an empty health object.
        const JSONValue health = bridge ? bridge->healthSnapshot() : JSONValue(Object{});
        // A missing exporter and one that returns nothing end alike, in the failure message, so
        // the interface is told of either outcome.
        const auto result = self->options_.exportDiagnostics ? self->options_.exportDiagnostics(health) : std::nullopt;
        self->pushToUI(result ? AgentMessages::diagnosticsBundle(result->first, result->second)
                              : AgentMessages::diagnosticsBundleFailed());
    });
}

}  // namespace vesk::agent
