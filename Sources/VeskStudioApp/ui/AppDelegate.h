#pragma once
// The application object: owns the device plug-in, the two state stores and their persistence,
// the agent service, the window and web view, the status menu, the update controller and, through
// the engine supervisor, the engine child process. Everything here runs on the main queue.

#include "ApplicationWindow.h"
#include "EnginePaths.h"
#include "EngineSupervisor.h"
#include "MacDeviceBundleLoader.h"
#include "MacDeviceModuleManager.h"
#include "StatePersistence.h"
#include "StatusMenu.h"
#include "UiToolkit.h"
#include "UpdateOutcomeReporter.h"
#include "UpdaterController.h"
#include "UserDefaults.h"
#include "VeskAgentService.h"
#include "WindowCommandHandler.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::app {

class AppDelegate final : public EngineSupervisorDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr std::uint16_t kPreferredWebSocketPort = 17655;
    static constexpr const char* kLastRunVersionKey = "VeskLastRunVersion";
    static constexpr const char* kFeedURLOverrideKey = "VeskFeedURLOverride";

    struct Options {
        ui::UiToolkit* toolkit = nullptr;
        std::shared_ptr<dispatch::DispatchQueue> mainQueue;
        EnvLookup environment = processEnvironment();
        std::vector<std::string> arguments;  // without the program name
        // The folder holding "Info.plist", "vesk-bridge.mac.js", "ui/_bridge" and "plugins/devices".
        std::optional<std::filesystem::path> resourceFolder;
        std::filesystem::path currentDirectory;
        std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
        std::uint16_t preferredWebSocketPort = kPreferredWebSocketPort;
        std::string defaultFeedURL;
        // Ends the main loop; called once the shutdown sequence has run.
        std::function<void()> endMainLoop;
        // The interface URL once both servers listen (the headless program prints it).
        std::function<void(const std::string& url)> onInterfaceReady;
    };

    static std::shared_ptr<AppDelegate> create(Options options);
    ~AppDelegate() override;

    // Start-up in order: modules and plug-in, stores, token, service, window, menu, updater, start.
    void applicationDidFinishLaunching();
    // Shutdown in order: stores flushed, service stopped, engine stopped, default input restored.
    void applicationWillTerminate();
    // Quit from the menu, a signal or a start-up that cannot go on: the shutdown once, then the
    // main loop ends.
    void quit();
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    // EngineSupervisorDelegate
    void setEngineLifecycleStatus(const std::string& status) override;
    void showEngineAlert(const EngineAlert& alert) override;

    void rebuildStatusMenu(const std::string& language);
    void showWindow();
    // A later launch handed over: the window is shown and raised; without a window the interface
    // address is logged and given to onInterfaceReady again.
    void launchedAgain();

    // State, for tests.
    const std::shared_ptr<agent::VeskAgentService>& service() const { return service_; }
    const std::shared_ptr<EngineSupervisor>& supervisor() const { return supervisor_; }
    const ui::ApplicationWindow& window() const { return window_; }
    const std::string& token() const { return token_; }
    const std::string& engineSocket() const { return engineSocket_; }
    const std::string& interfaceURL() const { return interfaceURL_; }
    bool hidden() const { return hidden_; }
    bool terminated() const { return terminated_; }
    const std::string& menuLanguage() const;

    // The store seeded from the shell module's default configuration.
    static std::shared_ptr<agent::DeviceStateStore> makeShellSeededStore(const agent::MacDeviceModule& shellModule);
    // Hidden when VESK_START_HIDDEN is exactly "1", else when an argument is "--hidden".
    static bool startsHidden(const EnvLookup& environment, const std::vector<std::string>& arguments);
    // The application's property-list values ("CFBundleShortVersionString", the update feed).
    struct PropertyList {
        std::optional<std::string> shortVersion;
        std::optional<std::string> feedURL;
    };
    static PropertyList readPropertyList(const std::filesystem::path& resourceFolder);

private:
    explicit AppDelegate(Options options);

    std::shared_ptr<const agent::MacDeviceModuleManager> makeModuleManager() const;
    std::filesystem::path bridgeFolder() const;
    std::string bridgeScript() const;
    bool loadStores(const agent::MacDeviceModule& primary, const agent::MacDeviceModule& shell);
    void makeService(const agent::MacDeviceModule& primary, const agent::MacDeviceModule& shell,
                     const std::shared_ptr<const agent::MacDeviceModuleManager>& modules);
    void recordVersion();
    void setUpWindowAndMenu();
    void setUpRouterCallbacks();
    void interfaceReady(const agent::VeskAgentService::ReadyInfo& info);
    void stopShort(const std::string& logLine, const std::string& alertDetail);

    Options options_;
    std::string engineSocket_;
    const std::string virtualMicUID_ = "VeskVirtualMic:0";
    std::string token_;
    bool hidden_ = false;
    bool terminating_ = false;
    bool terminated_ = false;
    std::string interfaceURL_;
    std::optional<agent::MacDeviceModule> shellModule_;

    std::shared_ptr<EngineSupervisor> supervisor_;
    std::optional<agent::LoadedMacDevicePlugin> loadedDevicePlugin_;
    std::shared_ptr<agent::StatePersistence> persistence_;
    std::shared_ptr<agent::StatePersistence> shellPersistence_;
    std::shared_ptr<agent::DeviceStateStore> store_;
    std::shared_ptr<agent::DeviceStateStore> shellModeStore_;
    std::shared_ptr<agent::VeskAgentService> service_;

    std::shared_ptr<ui::WindowCommandHandler> cmdHandler_ = std::make_shared<ui::WindowCommandHandler>();
    ui::ApplicationWindow window_;
    std::unique_ptr<ui::StatusMenuController> statusMenu_;
    std::shared_ptr<ui::UpdateOutcomeReporter> updateReporter_;
    std::shared_ptr<ui::UpdaterController> updaterController_;
};

}  // namespace vesk::app
