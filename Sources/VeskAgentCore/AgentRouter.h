#pragma once
#include "DeviceStateStore.h"
#include "JSONValue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::agent {

// The codes of the router's refusals. Every refusal is a setAck with "ok" false, one of these as
// "code" and a short English "message"; the interface translates the code.
namespace RefusalCode {
inline constexpr std::string_view badRequest = "ERR_BAD_REQUEST";  // members missing or mistyped
inline constexpr std::string_view unknownOp = "ERR_UNKNOWN_OP";
inline constexpr std::string_view internal = "ERR_INTERNAL";  // the request failed inside the agent
inline constexpr std::string_view badPath = "ERR_BAD_PATH";
inline constexpr std::string_view profileNotFound = "ERR_PROFILE_NOT_FOUND";
inline constexpr std::string_view nameTooLong = "ERR_NAME_TOO_LONG";
inline constexpr std::string_view duplicateName = "ERR_DUPLICATE_NAME";
inline constexpr std::string_view emptyName = "ERR_EMPTY_NAME";
inline constexpr std::string_view presetProtected = "ERR_PRESET_PROTECTED";
inline constexpr std::string_view micTestFailed = "ERR_MIC_TEST_FAILED";
}  // namespace RefusalCode

// The one place where the web interface's requests are understood. The WebSocket server calls
// handle() on its serial queue with one parsed message and sends the returned replies, one text
// message each, in list order, before it reads the next request. The router also holds the state
// the interface sees beside the stores (detected devices, the selected device, the engine status,
// which page is shown), which the agent service updates from its own threads.
//
// Everything the router reaches outside the two stores and the log goes through the hooks below,
// set by the service and the application; a hook that is not set is skipped. Hooks run on the
// caller's thread (the WebSocket queue) with no lock of the router held, so they may call back.
class AgentRouter {
public:
    using Replies = std::vector<JSONValue>;

    AgentRouter(std::shared_ptr<DeviceStateStore> store, std::shared_ptr<DeviceStateStore> shellModeStore,
                std::string deviceKey, std::string shellRoute);
    AgentRouter(const AgentRouter&) = delete;
    AgentRouter& operator=(const AgentRouter&) = delete;

    // One request in, the ordered replies out (possibly none). Never throws.
    Replies handle(const JSONValue& request);

    // The log threshold and file switch from "/global/logLevel" and "/global/enableQtLog" when set.
    void applyLogControlsFromStore();

    // Message forms pushed by other components.
    JSONValue deviceListEnvelope() const;
    JSONValue navigateToShellEnvelope() const;
    // {"op":"event","target":"apo","name","payload","deviceId"}: an engine event for the interface.
    JSONValue eventEnvelope(std::string_view name, JSONValue payload) const;
    JSONValue runtimeParamsEvent(JSONValue payload) const;
    // The engine lifecycle status as an event: {"name":"deviceStatus","payload":{"status"}}.
    JSONValue deviceStatusEvent(const std::string& status) const;

    // Device list from a scan, then the selection kept, moved to the preferred id or the first device.
    void updateDevices(std::vector<JSONValue> devices, std::optional<std::string> preferredDeviceId = std::nullopt);
    void syncActiveDeviceSelection(std::optional<std::string> preferredDeviceId = std::nullopt);
    std::vector<JSONValue> devices() const;
    std::optional<JSONValue> activeDeviceInfo() const;

    void setEngineStatus(std::string status);
    std::string engineStatus() const;
    void setOnDevicePage(bool onDevicePage);
    bool isOnDevicePage() const;
    void setUpgradeCompletedFrom(std::optional<std::string> previousVersion);

    // The selected device's "deviceId" (stamped into state, delta and event messages), else the
    // default device key.
    std::string currentDeviceId() const;
    // The selected device's "deviceKey", else the default device key: the shell-mode binding key.
    std::string deviceKey() const;

    // The application's short version, "dev" until the application names it (once, at start-up,
    // from its own bundle) before the first request.
    static std::string appVersion();
    static void setAppVersion(std::string version);

    // A setting or flag counts as on when it is the boolean true or a number other than 0 (NaN too).
    static bool isTruthy(const JSONValue& value);

    // Hooks. Engine forwarding of "target":"apo" writes: the batch form is preferred.
    void setOnApoSet(std::function<void(const std::string& path, const JSONValue& value)> hook);
    void setOnApoSetBatch(std::function<void(const std::vector<Change>& changes)> hook);
    // The device store's active profile, or the EQ of the active profile, changed.
    void setOnActiveProfileChanged(std::function<void()> hook);
    void setOnLanguageChanged(std::function<void(const std::string& language)> hook);
    void setOnExportDiagnostics(std::function<void()> hook);
    void setOnOpenExternalUrl(std::function<void(const std::string& url)> hook);
    void setOnCheckForUpdates(std::function<void(bool background)> hook);
    // Answers a microphone-test request (action, whole request); may block until the service answers.
    // Cleared with an empty function when the service stops.
    void setOnMicTest(std::function<JSONValue(const std::string& action, const JSONValue& request)> hook);
    // The login item: switched by "/global/launchOnStart", its real status reported in shellState.
    void setLaunchAtLogin(std::function<void(bool enabled)> setEnabled, std::function<bool()> isEnabled);

private:
    struct Request {
        const JSONValue& value;
        const JSONValue::Object& members;
        std::optional<JSONValue> requestId;
        const JSONValue* member(std::string_view key) const;
        // A member read as text counts only when it is a string.
        std::optional<std::string> text(std::string_view key) const;
    };
    using Operation = Replies (AgentRouter::*)(const Request&);
    struct OperationEntry {
        std::string_view op;
        Operation run;
    };
    static const OperationEntry operations[];

    struct Hooks {
        std::function<void(const std::string&, const JSONValue&)> apoSet;
        std::function<void(const std::vector<Change>&)> apoSetBatch;
        std::function<void()> activeProfileChanged;
        std::function<void(const std::string&)> languageChanged;
        std::function<void()> exportDiagnostics;
        std::function<void(const std::string&)> openExternalUrl;
        std::function<void(bool)> checkForUpdates;
        std::function<JSONValue(const std::string&, const JSONValue&)> micTest;
        std::function<void(bool)> setLaunchAtLogin;
        std::function<bool()> isLaunchAtLogin;
    };

    // Protocol, state and settings.
    Replies uiReady(const Request& request);
    Replies syncState(const Request& request);
    Replies openDevice(const Request& request);
    Replies openShell(const Request& request);
    Replies set(const Request& request);
    Replies setBatch(const Request& request);
    Replies get(const Request& request);
    Replies runUpdater(const Request& request);
    Replies exportDiagnostics(const Request& request);
    Replies openExternalUrl(const Request& request);
    Replies micTest(const Request& request);

    // Profiles, EQ profiles and shell modes.
    Replies setProfile(const Request& request);
    Replies setProfileName(const Request& request);
    Replies addProfile(const Request& request);
    Replies addShellMode(const Request& request);
    Replies addDeviceProfile(const Request& request);
    Replies copyProfile(const Request& request);
    Replies deleteProfile(const Request& request);
    Replies deleteEqProfile(const Request& request);
    Replies resetEqProfile(const Request& request);
    void deviceActiveChanged();
    void writeBindingForActiveMode(const std::string& sceneId);
    void rebindModesNaming(const std::string& deletedScene);
    void applyActiveModeToDevice();
    std::string uniqueModeName(const std::string& base) const;
    std::string uniqueProfileName(const std::string& base) const;

    // Reply forms.
    static JSONValue setAck(const Request& request, bool ok, std::optional<JSONValue> value = std::nullopt);
    // setAck ok false with an error code (one of the router's codes above) and a message saying why.
    static JSONValue refused(const Request& request, std::string_view code, std::string_view message);
    static JSONValue noSuchProfile(const Request& request);
    // Why a new device profile may not be named `id`, or none.
    std::optional<JSONValue> newNameRefusal(const Request& request, const std::string& id) const;
    JSONValue stateMessage() const;
    JSONValue deltaMessage(const Delta& delta, const JSONValue* target) const;
    JSONValue shellStateMessage() const;
    JSONValue activeDeviceMessage() const;
    JSONValue navigateMessage(std::string url) const;

    void forwardApoChanges(const std::vector<Change>& changes);
    void applySettingSideEffects(const std::string& path, const JSONValue& value);
    void notifyActiveProfileChanged();
    // A copy of one hook, taken under the lock and called after it is released.
    template <typename Hook>
    Hook hook(Hook Hooks::*member) const {
        std::lock_guard<std::mutex> guard(stateLock_);
        return hooks_.*member;
    }
    bool createsOnlyPlainIds(const std::string& path, const JSONValue& value) const;
    // Why a set or setBatch change from outside is refused; none when it may be written.
    std::optional<JSONValue> refusalOf(const Request& request, const std::string& path, const JSONValue& value) const;
    void syncActiveDeviceSelectionLocked(const std::optional<std::string>& preferredDeviceId);
    std::string uiDeviceIdLocked() const;

    const std::shared_ptr<DeviceStateStore> store_;
    const std::shared_ptr<DeviceStateStore> shellModeStore_;
    const std::string defaultDeviceKey_;
    const std::string shellRoute_;

    // Guards everything below: the service writes it from its own threads while requests run.
    // Never held while a store or a hook is called.
    mutable std::mutex stateLock_;
    std::vector<JSONValue> devices_;
    std::optional<JSONValue> activeDeviceInfo_;
    std::string engineStatus_ = "starting";
    std::optional<std::string> upgradeCompletedFrom_;
    bool onDevicePage_ = false;
    Hooks hooks_;
};

}  // namespace vesk::agent
