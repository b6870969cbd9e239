/*
 * Brings the application up and takes it down again. The launch creates the engine supervisor,
 * loads the modules and the device plug-in, fills both stores, and builds the service on top of
 * them; the window, menu and updater are wired before the service starts. When the service reports
 * ready, interfaceReady loads the page. Service callbacks are posted to the main queue and hold
 * the delegate weakly, so a late one does nothing once it is gone. Shutdown runs once:
 * terminating_ guards it and also turns away a late ready report or a second launch.
 */
#include "AppDelegate.h"

#include "Autostart.h"
#include "Bundle.h"
#include "DefaultProfile.h"
#include "DiagnosticsBundle.h"
#include "EndpointDiscovery.h"
#include "HeadlessToolkit.h"
#include "InterfaceAddress.h"
#include "Log.h"
#include "MacDeviceRuntimeAdapter.h"
#include "MicTestService.h"
#include "TextIO.h"
#include "UpdateTriggers.h"

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace vesk::app {

using agent::JSONValue;
using agent::Log;

namespace {

// An empty file gives an empty string, while one that cannot be opened or fails during the read
// gives none. Reaching the end sets eof but not bad, so a normal read passes the last check.
std::optional<std::string> readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// The module manager's environment: the process's variables it reads.
agent::MacDeviceModuleManager::Environment moduleEnvironment(const EnvLookup& env) {
    // An unset variable is left out of the map, not entered as an empty string.
    agent::MacDeviceModuleManager::Environment environment;
    if (const char* root = env("VESK_PLUGIN_ROOT")) environment.emplace("VESK_PLUGIN_ROOT", root);
    return environment;
}

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(Options options) {
    // The constructor is private, so make_shared cannot reach it. The object has to live in a
    // shared_ptr because the launch code relies on weak_from_this, which is still empty inside the
    // constructor; callbacks are therefore wired later.
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(options)));
}

AppDelegate::AppDelegate(Options options) : options_(std::move(options)) {
    // Settled once here, so the supervisor, the service and the diagnostics export all use the
    // same path. A variable that is set is taken as it stands, even when empty.
    const char* socket = options_.environment("VESK_ENGINE_SOCK");
    engineSocket_ = socket != nullptr ? std::string(socket) : engineSocketPath(options_.environment, ::getpid());
}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::startsHidden(const EnvLookup& environment, const std::vector<std::string>& arguments) {
    const char* hidden = environment("VESK_START_HIDDEN");
    if (hidden != nullptr && std::string_view(hidden) == "1") return true;
    for (const auto& argument : arguments) {
        if (argument == "--hidden") return true;
    }
    return false;
}

AppDelegate::PropertyList AppDelegate::readPropertyList(const fs::path& resourceFolder) {
    PropertyList values;
    std::string error;
    const auto info = bundle::readPropertyList(resourceFolder / "Info.plist", error);
    // A list that cannot be read leaves both values unset, and the error text is dropped.
    if (!info) return values;
    auto text = [&info](const char* key) -> std::optional<std::string> {
        const auto it = info->find(key);
        // A value of another type, such as a number, counts as missing.
        if (it == info->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    values.shortVersion = text("CFBundleShortVersionString");
    values.feedURL = text("SUFeedURL");
    return values;
}

std::shared_ptr<const agent::MacDeviceModuleManager> AppDelegate::makeModuleManager() const {
    const auto roots = agent::MacDeviceModuleManager::defaultRoots(moduleEnvironment(options_.environment),
                                                                  options_.resourceFolder, options_.currentDirectory);
    auto manager = agent::MacDeviceModuleManager::load(roots);
    // Both the searched folders and the found ids are logged, so an empty module list can be
    // traced to where it was looked for.
    std::vector<std::string> rootTexts;
    for (const auto& root : roots) rootTexts.push_back(root.string());
    std::vector<std::string> ids;
    for (const auto& module : manager->modules()) ids.push_back(module.manifest.id);
    Log::info("插件根目录：" + joined(rootTexts, ", "));
    Log::info("已发现设备模块：" + joined(ids, ", "));
    return manager;
}

fs::path AppDelegate::bridgeFolder() const {
    if (options_.resourceFolder) {
        // The resource folder wins only when it really holds vesk-bridge.js; next comes
        // VESK_BRIDGE_DIR, then a path relative to the working directory. With the error_code
        // overload a file system error counts as "not there" and does not throw.
        const auto folder = *options_.resourceFolder / "ui" / "_bridge";
        std::error_code ec;
        if (fs::is_regular_file(folder / "vesk-bridge.js", ec)) return folder;
    }
    if (const char* dir = options_.environment("VESK_BRIDGE_DIR")) return dir;
    return "./ui/_bridge";
}

std::string AppDelegate::bridgeScript() const {
    // Same order of choice as bridgeFolder, but for a single file; this starting value is the last
    // resort.
    fs::path path = "./ui/shared/vesk-bridge.mac.js";
    std::error_code ec;
    if (options_.resourceFolder && fs::is_regular_file(*options_.resourceFolder / "vesk-bridge.mac.js", ec)) {
        path = *options_.resourceFolder / "vesk-bridge.mac.js";
    } else if (const char* script = options_.environment("VESK_BRIDGE_JS")) {
        path = script;
    }
    return ui::readBridgeScript(path);
}

std::shared_ptr<agent::DeviceStateStore> AppDelegate::makeShellSeededStore(const agent::MacDeviceModule& shellModule) {
    // Stays empty when the module names no configuration or the file cannot be read;
    // parseShellSeed is called all the same and has to supply the result.
    std::optional<JSONValue> seed;
    if (const auto url = shellModule.defaultConfigURL()) {
        if (const auto text = readText(*url)) seed = JSONValue::parse(*text);
    }
    auto parsed = agent::DefaultProfile::parseShellSeed(seed);
    // Logged before the return below, which moves the profiles, order and active name out of
    // parsed.
    Log::info("shell modes seed：" + std::to_string(parsed.profiles.size()) + " 个 Mode(active=" + parsed.activeProfile +
              ")");
    return std::make_shared<agent::DeviceStateStore>(std::move(parsed.profiles), std::move(parsed.order),
                                                     std::move(parsed.activeProfile));
}

// Needs supervisor_, which is why the launch creates it before it looks for modules. The caller
// must return right afterwards.
void AppDelegate::stopShort(const std::string& logLine, const std::string& alertDetail) {
    Log::error(logLine);
    supervisor_->presentEngineAlert(alertDetail);
    // The application has nothing to show without its modules: quit once the alert is answered.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Queued, not called directly, so the launch function has returned before the shutdown runs.
    // The service and stores do not exist at that point, which applicationWillTerminate allows
    // for.
    options_.mainQueue->async([weak] {
        if (auto self = weak.lock()) self->quit();
    });
}

// Needs loadedDevicePlugin_ to be settled first, because the runtime takes part in building the
// device store. Each store is filled before its mutation hook is attached.
bool AppDelegate::loadStores(const agent::MacDeviceModule& primary, const agent::MacDeviceModule& shell) {
    using agent::StatePersistence;
    const auto supportRoot = StatePersistence::defaultSupportRootURL();
    const auto container = std::string(StatePersistence::defaultContainerId);
    const auto& deviceKey = primary.manifest.deviceKey;

    persistence_ = std::make_shared<StatePersistence>(StatePersistence::defaultURL(deviceKey, container), 0.3,
                                                      supportRoot / "shell-modes.json", deviceKey, container,
                                                      "state.json");
    // A borrowed pointer, owned by loadedDevicePlugin_; null when no back end was loaded, and the
    // adapter is then called without one.
    const agent::MacDeviceRuntime* runtime = loadedDevicePlugin_ ? loadedDevicePlugin_->runtime.get() : nullptr;
    bool repaired = false;
    if (auto loaded = persistence_->load()) {
        store_ = agent::MacDeviceRuntimeAdapter::makeLoadedStore(*loaded, runtime, primary, &repaired);
        Log::info("已加载持久化状态: " + persistence_->url().string());
    } else {
        store_ = agent::MacDeviceRuntimeAdapter::makeInitialStore(runtime, primary);
        Log::info("已初始化插件默认状态：" + primary.manifest.id +
                  "，profiles=" + std::to_string(store_->profileOrder().size()));
    }
    // The runtime is read at each save, so a plug-in loaded later prepares what it stores.
    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    // The hook holds the delegate weakly because the delegate owns the store: a strong reference
    // would close a cycle and keep both alive. If the delegate is gone, the snapshot is prepared
    // with no runtime.
    store_->setOnMutated(StatePersistence::makeMutationHook(
        persistence_, store_, [weakSelf](const JSONValue& snapshot) {
            auto self = weakSelf.lock();
            const agent::MacDeviceRuntime* current =
                self && self->loadedDevicePlugin_ ? self->loadedDevicePlugin_->runtime.get() : nullptr;
            return agent::MacDeviceRuntimeAdapter::prepareSnapshotForStorage(snapshot, current);
        }));
    // A repaired store is saved at once, so the disk no longer holds a store without profiles.
    if (repaired) {
        persistence_->scheduleSave(agent::MacDeviceRuntimeAdapter::prepareSnapshotForStorage(store_->persistedSnapshot(), runtime));
    }

    shellPersistence_ = std::make_shared<StatePersistence>(StatePersistence::defaultURL("shell", container), 0.3,
                                                           std::nullopt, "shell", container, "shell-modes.json");
    if (auto loaded = shellPersistence_->load()) {
        // restore works on an existing store, so an empty one is made for it to fill. The module's
        // default configuration is used only when nothing saved could be loaded.
        shellModeStore_ = std::make_shared<agent::DeviceStateStore>(agent::DeviceStateStore::Profiles{},
                                                                    std::vector<std::string>{}, std::string());
        shellModeStore_->restore(*loaded);
        Log::info("已加载 shell modes: " + shellPersistence_->url().string());
    } else {
        shellModeStore_ = makeShellSeededStore(shell);
    }
    // No preparation function is passed, as the device runtime has no part in the shell's modes.
    shellModeStore_->setOnMutated(StatePersistence::makeMutationHook(shellPersistence_, shellModeStore_));
    return true;
}

// Reads the stores, the token, the plug-in and the supervisor's configuration, so all of them must
// be set before this call.
void AppDelegate::makeService(const agent::MacDeviceModule& primary, const agent::MacDeviceModule& shell,
                              const std::shared_ptr<const agent::MacDeviceModuleManager>& modules) {
    agent::VeskAgentService::Options options;
    options.endpointFile = agent::EndpointDiscovery::defaultFileURL();
    // Socket and token are captured as copies, so an export does not depend on the delegate; a
    // token set after this point would not reach it.
    options.exportDiagnostics = [socket = engineSocket_, token = token_](const JSONValue& health)
        -> std::optional<std::pair<std::string, std::string>> {
        const auto result = agent::DiagnosticsBundle::exportBundle(agent::AgentRouter::appVersion(), health,
                                                                  agent::DiagnosticsBundle::Sources::current(socket, token));
        if (!result) return std::nullopt;
        // A bundle without a zip still counts as exported: the pair holds the folder and an empty
        // string. Only a failed export gives none.
        return std::make_pair(result->folder, result->zip.value_or(std::string()));
    };
    auto runtime = loadedDevicePlugin_ ? loadedDevicePlugin_->runtime : nullptr;
    service_ = agent::VeskAgentService::create(modules, primary, shell, bridgeFolder(), std::move(runtime), store_,
                                               shellModeStore_, token_, engineSocket_,
                                               supervisor_->configuration().micTestRawRoot,
                                               supervisor_->configuration().micTestCacheRoot, std::move(options));

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto queue = options_.mainQueue;
    // The supervisor is used on the main queue, so the report is carried over there. It needs no
    // null check, since it is created before the service.
    service_->setOnPhysicalInputChanged([weak, queue](const std::optional<agent::AudioDeviceDescriptor>& descriptor) {
        queue->async([weak, descriptor] {
            if (auto self = weak.lock()) self->supervisor_->handlePhysicalInputChanged(descriptor);
        });
    });
    service_->setOnEngineEstablished([weak, queue] {
        queue->async([weak] {
            if (auto self = weak.lock()) self->supervisor_->scheduleApplyDefaultInput(0);
        });
    });
    agent::Autostart().attachTo(service_->router());
}

void AppDelegate::recordVersion() {
    const std::string current = agent::AgentRouter::appVersion();
    // Any difference counts: with "1.2" stored and "1.3" running, the router is told of an upgrade
    // from "1.2", and a step back is reported the same way. A first run has nothing stored and
    // reports nothing. The old value must be read before the current one replaces it below.
    if (const auto previous = options_.defaults->stringForKey(kLastRunVersionKey); previous && *previous != current) {
        service_->router().setUpgradeCompletedFrom(*previous);
        Log::info("检测到版本升级: " + *previous + " → " + current);
    }
    options_.defaults->setString(kLastRunVersionKey, current);
}

void AppDelegate::setUpWindowAndMenu() {
    window_ = ui::makeApplicationWindow(*options_.toolkit, bridgeScript(), cmdHandler_);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    ui::StatusMenuActions actions;
    actions.showFromMenu = [weak] {
        if (auto self = weak.lock()) self->showWindow();
    };
    actions.checkUpdatesFromMenu = [weak] {
        // The updater is created after the menu, in setUpRouterCallbacks, so it is looked up when
        // the item is chosen.
        if (auto self = weak.lock(); self && self->updaterController_) self->updaterController_->checkForUpdates();
    };
    actions.quitFromMenu = [weak] {
        if (auto self = weak.lock()) self->quit();
    };
    statusMenu_ = std::make_unique<ui::StatusMenuController>(agent::AgentRouter::appVersion(), std::move(actions));
    // The menu gets a plain pointer to the store. store_ is declared before statusMenu_, so
    // members are destroyed in an order that removes the menu first.
    statusMenu_->setup(*options_.toolkit, options_.resourceFolder ? options_.resourceFolder->string() : std::string(),
                       store_.get());
}

void AppDelegate::setUpRouterCallbacks() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto queue = options_.mainQueue;
    auto& router = service_->router();
    router.setOnLanguageChanged([weak, queue](const std::string& language) {
        queue->async([weak, language] {
            if (auto self = weak.lock()) self->rebuildStatusMenu(language);
        });
    });
    router.setOnOpenExternalUrl([queue](const std::string& url) {
        // Only web addresses, opened with an argument vector (the opener refuses anything else).
        queue->async([url] { ui::ExternalURLOpener().open(url); });
    });

    ui::UpdaterController::Options updater;
    updater.defaultFeedURL = options_.defaultFeedURL;
    updater.runningVersion = agent::AgentRouter::appVersion();
    // The language is looked up at each call, so the text follows a change made after start-up;
    // without a delegate it is English.
    updater.upToDateText = [weak] {
        auto self = weak.lock();
        return ui::menuStrings(self ? self->menuLanguage() : std::string("en")).upToDate;
    };
    std::weak_ptr<agent::VeskAgentService> weakService = service_;
    updateReporter_ = std::make_shared<ui::UpdateOutcomeReporter>(
        [weakService](const JSONValue& message) {
            // A message that arrives after the service is gone is dropped.
            if (auto service = weakService.lock()) service->pushToUI(message);
        },
        agent::AgentRouter::appVersion(), [defaults = options_.defaults] { return defaults->stringForKey(kFeedURLOverrideKey); });
    updaterController_ = ui::UpdaterController::create(std::move(updater), updateReporter_, queue, options_.toolkit);
    // The delegate stays the owner; the router's callback and the launch check only hold the
    // controller weakly.
    std::weak_ptr<ui::UpdaterController> weakUpdater = updaterController_;
    router.setOnCheckForUpdates([queue, weakUpdater](bool background) {
        ui::checkFromInterface(*queue, weakUpdater, background);
    });
    if (ui::launchCheckRequested(options_.environment("VESK_CHECK_UPDATE_ON_LAUNCH")))
        ui::scheduleLaunchCheck(*queue, weakUpdater);
}

void AppDelegate::applicationDidFinishLaunching() {
    // The supervisor is given the delegate as a weak reference, through which status and alerts
    // come back without the two owning each other.
    auto configuration = EngineSupervisor::defaultConfiguration(options_.mainQueue, weak_from_this());
    configuration.engineSocket = engineSocket_;
    configuration.virtualMicUID = virtualMicUID_;
    configuration.resourceFolder = options_.resourceFolder;
    configuration.defaults = options_.defaults;
    // The given environment alone decides: when the variable is unset, whatever
    // defaultConfiguration found is cleared.
    if (const char* bin = options_.environment("VESK_ENGINE_BIN")) configuration.engineBinFromEnvironment = bin;
    else configuration.engineBinFromEnvironment.reset();
    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    // The supervisor exists before the service does, so this answers none until there is a service
    // with a bridge.
    configuration.engineQuietFor = [weakSelf]() -> std::optional<EngineSupervisor::Duration> {
        auto self = weakSelf.lock();
        auto bridge = self && self->service_ ? self->service_->bridge() : nullptr;
        if (!bridge) return std::nullopt;
        return bridge->quietFor();
    };
    supervisor_ = EngineSupervisor::create(std::move(configuration));

    const auto modules = makeModuleManager();
    const auto shell = modules->shellModule();
    // Checked before the device module, so a missing shell ends the launch even when a device was
    // found.
    if (!shell) {
        stopShort("未发现 Shell 插件模块", "未发现 Shell 插件目录，请检查 plugins/devices/Shell 是否已打包。");
        return;
    }
    const auto primary = modules->primaryDeviceModule(std::string("TarselK4"));
    if (!primary) {
        stopShort("未发现任何设备插件模块", "未发现设备插件目录，请检查 plugins/devices 是否已打包。");
        return;
    }
    // Kept because interfaceReady takes the page's route from it; it stays empty when the launch
    // stops short.
    shellModule_ = shell;

    // Must come before loadStores and makeService, which both use the runtime. A failed load does
    // not end the launch: it goes on without a runtime, with a warning when the module names a
    // back end.
    loadedDevicePlugin_ = agent::MacDeviceBundleLoader::loadRuntime(*primary);
    if (loadedDevicePlugin_) {
        const auto backend = primary->selectedBackendBinary();
        // The name logged is the back end's declared class, else the bundle's, else the plug-in
        // id.
        const auto className = backend && backend->principalClass ? backend->principalClass
                                                                  : loadedDevicePlugin_->bundle->principalClass();
        Log::info("已加载设备后端 bundle: " + className.value_or(loadedDevicePlugin_->plugin->pluginId()));
    } else if (const auto backend = primary->selectedBackendBinary()) {
        Log::warn("设备后端 bundle 未加载: " + (primary->rootURL / backend->library).string());
    }

    supervisor_->prepareMicrophoneAccess();
    loadStores(*primary, *shell);
    // New at each launch, and made before makeService, which copies it into the service and the
    // diagnostics export.
    token_ = agent::DefaultProfile::generateId();
    makeService(*primary, *shell, modules);
    // Has to wait for the service, because setEngineLifecycleStatus drops a status while there is
    // none.
    supervisor_->publishEngineLifecycleStatus();
    recordVersion();
    setUpWindowAndMenu();
    setUpRouterCallbacks();

    // Set before the service starts, since interfaceReady reads it to decide whether the window
    // appears.
    hidden_ = startsHidden(options_.environment, options_.arguments);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto queue = options_.mainQueue;
    // Started last, so the window, menu and router callbacks are in place before the interface can
    // be used.
    service_->start(options_.preferredWebSocketPort, [weak, queue](const agent::VeskAgentService::ReadyInfo& info) {
        queue->async([weak, info] {
            if (auto self = weak.lock()) self->interfaceReady(info);
        });
    });
    if (!hidden_) options_.toolkit->activate();
}

void AppDelegate::interfaceReady(const agent::VeskAgentService::ReadyInfo& info) {
    // The ready report is queued, so it can arrive after shutdown has begun.
    if (terminating_ || !shellModule_) return;
    // Port and token go in the fragment, which a browser does not send to the HTTP server. With
    // port 17655 the address ends in "#veskWsPort=17655&veskToken=" and the token.
    interfaceURL_ = info.httpBase + shellModule_->deviceRoute() + "#veskWsPort=" + std::to_string(info.wsPort) +
                    "&veskToken=" + info.token;
    if (window_.webView) window_.webView->load(interfaceURL_, std::chrono::seconds(60));
    // A hidden start still loads the page above; only the window is held back.
    if (!hidden_ && window_.window) window_.window->makeKeyAndOrderFront();
    if (options_.onInterfaceReady) options_.onInterfaceReady(interfaceURL_);
}

void AppDelegate::applicationWillTerminate() {
    // Set before any other step, so a second call, for instance a signal after the menu's quit,
    // returns at once. The null checks below cover a launch that stopped before everything was
    // built.
    if (terminating_) return;
    terminating_ = true;
    if (supervisor_) supervisor_->beginTermination();
    // The interface first, so no change is acknowledged after the stores are written.
    if (service_) service_->stop();
    if (service_ && persistence_ && store_) persistence_->flushNow(store_->persistedSnapshot());
    if (shellModeStore_ && shellPersistence_) shellPersistence_->flushNow(shellModeStore_->persistedSnapshot());
    if (supervisor_) {
        supervisor_->stopEngineForTermination();
        supervisor_->restoreDefaultInput();
    }
    // True only once every step is done, whereas terminating_ is true from the first.
    terminated_ = true;
}

void AppDelegate::quit() {
    applicationWillTerminate();
    // The callback is taken out before it runs, so a repeated quit, even one made from inside it,
    // cannot end the loop twice.
    if (auto end = std::exchange(options_.endMainLoop, nullptr)) end();
}

void AppDelegate::setEngineLifecycleStatus(const std::string& status) {
    if (service_) service_->setEngineLifecycleStatus(status);
}

void AppDelegate::showEngineAlert(const EngineAlert& alert) {
    Log::warn(alert.message + (alert.informativeText.empty() ? "" : ": " + alert.informativeText));
    ui::AlertContent content;
    content.style = ui::AlertContent::Style::warning;
    content.messageText = alert.message;
    content.informativeText = alert.informativeText;
    content.buttons = {alert.button};
    options_.toolkit->runAlert(content);
}

void AppDelegate::rebuildStatusMenu(const std::string& language) {
    if (statusMenu_) statusMenu_->rebuild(language);
}

const std::string& AppDelegate::menuLanguage() const {
    // A reference is returned, so the fallback needs static storage; a temporary would dangle.
    static const std::string english = "en";
    return statusMenu_ ? statusMenu_->menuLanguage() : english;
}

void AppDelegate::launchedAgain() {
    if (terminating_) return;
    // A headless toolkit's window cannot be seen, so that case goes on to report the address
    // instead.
    if (window_.window && !dynamic_cast<ui::HeadlessToolkit*>(options_.toolkit)) {
        Log::info("launched again: showing the window");
        // Cleared so that, if the interface is not ready yet, interfaceReady also brings the
        // window forward.
        hidden_ = false;
        showWindow();
        return;
    }
    // The address carries the token, so the log gets a reduced form while onInterfaceReady
    // receives the full one. Before the interface is ready nothing is handed over here;
    // interfaceReady does that later.
    Log::info("launched again; interface: " +
              (interfaceURL_.empty() ? std::string("not ready yet") : addressWithoutSecrets(interfaceURL_)));
    if (!interfaceURL_.empty() && options_.onInterfaceReady) options_.onInterfaceReady(interfaceURL_);
}

void AppDelegate::showWindow() {
    // Without a window the request is ignored and the application is not activated either.
    if (!window_.window) return;
    options_.toolkit->activate();
    window_.window->makeKeyAndOrderFront();
}

}  // namespace vesk::app
