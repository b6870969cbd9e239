/*
 * Answers JSON requests from the interface: handle finds the "op" in a table, runs its member
 * function and returns the reply messages in order. Device settings are kept in store_ and shell
 * modes in shellModeStore_, while the device list, active device, engine status and hooks are
 * guarded by stateLock_. A write is checked first, then stored, then passed to hooks, and its
 * replies are built from what the store reports. Functions ending in Locked expect stateLock_ to
 * be held already; it is not recursive, so the ones that take it themselves must not be called
 * under it.
 */
#include "AgentRouter.h"

#include "Log.h"
#include "ProfileId.h"

#include <algorithm>
#include <exception>

namespace vesk::agent {

namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test has to come first: for a text shorter than the suffix the subtraction would
    // wrap round and compare would throw std::out_of_range.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Writes to these paths change which EQ the interface shows, so it gets the whole state after them.
bool changesEqSelection(std::string_view path) {
    // The leading slash makes the match start at a whole piece:
    // "/profiles/p1/EqChain/activeEqProfileId" matches, while a piece such as "MyEqChain" in that
    // place does not.
    return endsWith(path, "/EqChain/activeEqProfileId") || endsWith(path, "/EqChain/eqProfilesOrder");
}

Log::Level mapLogLevel(const JSONValue& value) {
    const auto number = value.asDouble();
    // A value that cannot be read as a number falls back to info; the range of a number is left to
    // levelForSetting.
    return number ? Log::levelForSetting(*number) : Log::Level::info;
}

// {"changes":[{"path","value"},...]}: the well-formed elements in order; none when none is left.
std::optional<std::vector<Change>> parseChanges(const JSONValue* args) {
    const auto* members = args ? args->objectIf() : nullptr;
    if (members == nullptr || members->empty()) return std::nullopt;
    const auto changesIt = members->find("changes");
    const auto* elements = changesIt == members->end() ? nullptr : changesIt->second.arrayIf();
    if (elements == nullptr) return std::nullopt;
    // Malformed elements are skipped, not refused: of three elements with one lacking "value", two
    // are returned. Only the presence of "value" is tested, so its type does not matter here.
    std::vector<Change> changes;
    for (const auto& element : *elements) {
        const auto* change = element.objectIf();
        if (change == nullptr) continue;
        const auto path = change->find("path");
        const auto value = change->find("value");
        if (path == change->end() || path->second.stringIf() == nullptr || value == change->end()) continue;
        changes.push_back(Change{*path->second.stringIf(), value->second});
    }
    // Turning an empty result into none lets setBatch refuse the request instead of acknowledging
    // a write of nothing.
    if (changes.empty()) return std::nullopt;
    return changes;
}

std::string asciiLower(std::string text) {
    // Only the bytes A to Z change, whatever the locale, so the bytes of multi-byte UTF-8
    // characters pass through untouched.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    return text;
}

// The result points into value, so it must not outlive it. Null means either that value is no
// object or that it has no such key.
const JSONValue* findMember(const JSONValue& value, std::string_view key) {
    const auto* members = value.objectIf();
    if (members == nullptr) return nullptr;
    const auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
}

std::optional<std::string> stringMember(const JSONValue& value, std::string_view key) {
    // A member of another type reads the same as a missing one. The string is copied, so it may
    // outlive value.
    const auto* member = findMember(value, key);
    return member && member->stringIf() ? std::optional<std::string>(*member->stringIf()) : std::nullopt;
}

// The non-empty pieces of a store path.
std::vector<std::string> pathPieces(std::string_view path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        // With no further slash, find gives npos and min cuts it to the end of the path. For
        // "/a//b" the ends are 0, 2, 3 and 5, and only the second and last enclose text, which
        // gives "a" and "b".
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) pieces.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Container levels of a value: a scalar 0, an empty object or array 1. Requests come parsed,
// so the recursion is bounded by the parser's depth limit.
std::size_t nesting(const JSONValue& value) {
    std::size_t deepest = 0;
    if (const auto* elements = value.arrayIf()) {
        for (const auto& element : *elements) deepest = std::max(deepest, nesting(element));
    } else if (const auto* members = value.objectIf()) {
        for (const auto& [key, member] : *members) deepest = std::max(deepest, nesting(member));
    } else {
        return 0;
    }
    // Adds the level of this container itself: for {"a":[1]} the number gives 0, the array 1 and
    // the object 2.
    return deepest + 1;
}

// Members of the state that the store derives ("rev", "activeProfile", "profileNames" and the
// active "profile"): a write there would land in a member nobody reads or shows.
bool isDerivedMember(std::string_view piece) {
    return piece == "rev" || piece == "activeProfile" || piece == "profileNames" || piece == "profile";
}

// Why a write from outside cannot be kept as the state shows it, or none. A path has one spelling
// (no empty, ".", ".." or blank-padded pieces), so what is acknowledged is what is stored and shown.
// Never above one profile's subtree ("/profiles"): that would replace every profile behind the
// profile operations, leaving the names list out of step. And nothing nested deeper than the
// saved snapshot can be read back ({"root":{...}} puts the value one level below its path), or
// the next start would drop it.
const char* pathProblem(const std::string& path, const JSONValue& value) {
    // Must come first: pathPieces drops empty pieces silently, and pieces[0] below needs a path
    // with at least one piece.
    if (!ProfileId::isCleanPath(path)) return "invalid path";
    const auto pieces = pathPieces(path);
    // Only the first piece counts, so "/profile/x" is refused here while "/global/profile" is not.
    if (isDerivedMember(pieces[0])) return "read-only path";
    if (pieces.size() == 1 && pieces[0] == "profiles") return "read-only path";
    // Counts the containers around and inside the value. A string at "/global/language" gives 2 +
    // 0 + 1 = 3: the outer object, "root" and "global".
    if (pieces.size() + nesting(value) + 1 > JSONValue::maxDepth) return "value nested too deep";
    return nullptr;
}

// One version for the whole process, shared by every router. shellStateMessage takes this lock
// while it holds stateLock_, so code holding this one must not take stateLock_, or the two could
// deadlock.
std::mutex appVersionLock;
std::string& appVersionStorage() {
    static std::string version = "dev";
    return version;
}

}  // namespace

bool AgentRouter::isTruthy(const JSONValue& value) {
    // The boolean reading is tried before the number. A value with neither reading counts as
    // false.
    if (const auto flag = value.asBool()) return *flag;
    if (const auto number = value.asDouble()) return !(*number == 0.0);  // NaN is not zero
    return false;
}

// -- construction and dispatch --------------------------------------------------------------

const AgentRouter::OperationEntry AgentRouter::operations[] = {
    {"uiReady", &AgentRouter::uiReady},
    {"syncState", &AgentRouter::syncState},
    {"openDevice", &AgentRouter::openDevice},
    {"openShell", &AgentRouter::openShell},
    {"set", &AgentRouter::set},
    {"setBatch", &AgentRouter::setBatch},
    {"get", &AgentRouter::get},
    {"runUpdater", &AgentRouter::runUpdater},
    {"exportDiagnostics", &AgentRouter::exportDiagnostics},
    {"openExternalUrl", &AgentRouter::openExternalUrl},
    {"micTest", &AgentRouter::micTest},
    {"setProfile", &AgentRouter::setProfile},
    {"applyProfile", &AgentRouter::setProfile},
    {"setProfileName", &AgentRouter::setProfileName},
    {"addProfile", &AgentRouter::addProfile},
    {"copyProfile", &AgentRouter::copyProfile},
    {"deleteProfile", &AgentRouter::deleteProfile},
    {"deleteEqProfile", &AgentRouter::deleteEqProfile},
    {"resetEqProfile", &AgentRouter::resetEqProfile},
};

AgentRouter::AgentRouter(std::shared_ptr<DeviceStateStore> store, std::shared_ptr<DeviceStateStore> shellModeStore,
                         std::string deviceKey, std::string shellRoute)
    : store_(std::move(store)),
      shellModeStore_(std::move(shellModeStore)),
      defaultDeviceKey_(std::move(deviceKey)),
      shellRoute_(std::move(shellRoute)) {
    // Applies the saved log settings before the first request arrives. This reads store_ at once,
    // so the store must not be null.
    applyLogControlsFromStore();
}

const JSONValue* AgentRouter::Request::member(std::string_view key) const {
    // The pointer leads into the request and is good only while the request lives.
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

std::optional<std::string> AgentRouter::Request::text(std::string_view key) const {
    const auto* found = member(key);
    // A member of the wrong type reads as missing, so a handler treats "path": 5 like a request
    // without a path.
    return found && found->stringIf() ? std::optional<std::string>(*found->stringIf()) : std::nullopt;
}

AgentRouter::Replies AgentRouter::handle(const JSONValue& request) {
    const auto* members = request.objectIf();
    const JSONValue* op = members && !members->empty() ? findMember(request, "op") : nullptr;
    if (op == nullptr || op->stringIf() == nullptr) {
        // Without a usable op the answer is an "error" message that carries no requestId; refusals
        // further down are setAck messages that do.
        return {JSONValue(Object{{"op", "error"}, {"code", "ERR_BAD_REQUEST"}, {"message", "missing op"}})};
    }
    // Kept as the JSON value it came as, so a number goes back as a number and a string as a
    // string.
    const auto* requestId = findMember(request, "requestId");
    const Request parsed{request, *members, requestId ? std::optional<JSONValue>(*requestId) : std::nullopt};
    // Names must match exactly, including case. Two names may share one function, as setProfile
    // and applyProfile do.
    const auto entry = std::find_if(std::begin(operations), std::end(operations),
                                    [&](const OperationEntry& e) { return e.op == *op->stringIf(); });
    if (entry == std::end(operations)) return {refused(parsed, RefusalCode::unknownOp, "unknown op")};
    // A hook that throws must not take the WebSocket queue down with it.
    try {
        return (this->*entry->run)(parsed);
    } catch (const std::exception& e) {
        Log::error(std::string("请求处理失败: ") + *op->stringIf() + ": " + e.what());
    } catch (...) {
        Log::error("请求处理失败: " + *op->stringIf());
    }
    // This answer does not mean that nothing changed: set and setBatch store their values before
    // they call hooks, and a throw from a hook does not roll the store back.
    return {refused(parsed, RefusalCode::internal, "request failed")};
}

// -- reply forms -----------------------------------------------------------------------------

JSONValue AgentRouter::setAck(const Request& request, bool ok, std::optional<JSONValue> value) {
    Object ack{{"op", "setAck"}, {"ok", ok}};
    if (request.requestId) ack.emplace("requestId", *request.requestId);
    // A null value is left out of the acknowledgement, so a reader sees no "value" member rather
    // than a null one.
    if (value && !value->isNull()) ack.emplace("value", std::move(*value));
    return JSONValue(std::move(ack));
}

JSONValue AgentRouter::refused(const Request& request, std::string_view code, std::string_view message) {
    // Starts from setAck with ok false, so a refusal has the same op and requestId as a success
    // and a page can match both in one way.
    return setAck(request, false).settingAtPath(JSONValue(code), "code").settingAtPath(JSONValue(message), "message");
}

// A write into a profile that does not exist (deleted meanwhile, or a mistyped id): refused with
// a code, so a page still showing that profile can tell why.
JSONValue AgentRouter::noSuchProfile(const Request& request) {
    return refused(request, RefusalCode::profileNotFound, "no such profile");
}

// The state carries the name limit, so the interface counts as the agent does.
JSONValue AgentRouter::stateMessage() const {
    // currentDeviceId takes stateLock_, so this must not be called with the lock held. The same
    // goes for deltaMessage and eventEnvelope.
    return JSONValue(Object{{"op", "state"},
                            {"payload", store_->fullState()},
                            {"deviceId", currentDeviceId()},
                            {"profileNameMaxChars", JSONValue(static_cast<double>(ProfileId::maxCharacters))}});
}

JSONValue AgentRouter::deltaMessage(const Delta& delta, const JSONValue* target) const {
    // Lists the changes the store reported, in their order, not the ones the request asked for.
    Array changes;
    changes.reserve(delta.changes.size());
    for (const auto& change : delta.changes) {
        changes.emplace_back(Object{{"path", change.path}, {"value", change.value}});
    }
    // The revision goes out as a double, which holds whole numbers exactly up to 2^53.
    Object message{{"op", "delta"},
                   {"rev", JSONValue(static_cast<double>(delta.rev))},
                   {"changes", JSONValue(std::move(changes))},
                   {"deviceId", currentDeviceId()}};
    // A target that is not a string is dropped rather than echoed.
    if (target && target->stringIf()) message.emplace("target", *target);
    return JSONValue(std::move(message));
}

JSONValue AgentRouter::shellStateMessage() const {
    const auto setting = [this](std::string_view path) { return store_->get(path); };
    const auto language = setting("/global/language");
    const auto jsLog = setting("/global/enableJsLog");
    const auto qtLog = setting("/global/enableQtLog");
    const auto logLevel = setting("/global/logLevel");
    // The launch setting shown comes from this hook, not from the stored "/global/launchOnStart";
    // without a hook it is false. It is called before stateLock_ is taken, so the hook may use the
    // router.
    const auto isLaunchAtLogin = hook(&Hooks::isLaunchAtLogin);
    const bool launchOnStart = isLaunchAtLogin ? isLaunchAtLogin() : false;

    Object update{{"hasUpdate", false}};
    {
        // The block ends the lock before the shell-mode store is read. "upgradeCompleted" appears
        // only while a previous version is set, and "hasUpdate" is false either way.
        std::lock_guard<std::mutex> guard(stateLock_);
        if (upgradeCompletedFrom_) {
            update.emplace("upgradeCompleted", Object{{"from", *upgradeCompletedFrom_}, {"to", appVersion()}});
        }
    }
    // A setting that is missing or of the wrong type is shown as its default: language "en", JS
    // log off, Qt log on, level 2. The store itself is not changed by this.
    Object global{
        {"language", language && language->stringIf() ? *language : JSONValue("en")},
        {"launchOnStart", launchOnStart},
        {"enableJsLog", jsLog && jsLog->asBool() ? *jsLog : JSONValue(false)},
        {"enableQtLog", qtLog && qtLog->asBool() ? *qtLog : JSONValue(true)},
        {"logLevel", logLevel && logLevel->asDouble() ? *logLevel : JSONValue(2)},
        {"update", JSONValue(std::move(update))},
    };

    // One read of the shell-mode store, so order, modes and revision belong together.
    const JSONValue shell = shellModeStore_->fullState();
    // Only "profiles" may be absent, and then an empty object stands in for it. The active
    // profile, names and revision are read without a null check, so this relies on fullState
    // supplying them.
    const auto* profiles = findMember(shell, "profiles");
    Object state{
        {"global", JSONValue(std::move(global))},
        {"activeProfile", *findMember(shell, "activeProfile")},
        {"profileOrder", *findMember(shell, "profileNames")},
        {"profiles", profiles ? *profiles : JSONValue(Object{})},
        {"appVersion", appVersion()},
        {"rev", *findMember(shell, "rev")},
    };
    return JSONValue(Object{{"op", "shellState"}, {"state", JSONValue(std::move(state))}});
}

JSONValue AgentRouter::activeDeviceMessage() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    JSONValue device;
    if (activeDeviceInfo_) {
        device = *activeDeviceInfo_;
    } else {
        // The lock is already held, hence the Locked form. With no active device it returns the
        // default key, so all five members are the same string.
        device = JSONValue(Object{{"deviceId", uiDeviceIdLocked()},
                                  {"registeredDeviceId", defaultDeviceKey_},
                                  {"displayName", defaultDeviceKey_},
                                  {"defaultDeviceName", defaultDeviceKey_},
                                  {"model", defaultDeviceKey_}});
    }
    // The status is added to a copy as the message is built, so the stored device entry never
    // carries an outdated one.
    return JSONValue(
        Object{{"op", "activeDevice"}, {"device", device.settingAtPath(JSONValue(engineStatus_), "engineStatus")}});
}

JSONValue AgentRouter::navigateMessage(std::string url) const {
    return JSONValue(Object{{"op", "__navigate"}, {"url", std::move(url)}});
}

JSONValue AgentRouter::deviceListEnvelope() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    // List and status are read under one lock, so every device in a message shows the same engine
    // status.
    Array list;
    list.reserve(devices_.size());
    for (const auto& device : devices_) list.push_back(device.settingAtPath(JSONValue(engineStatus_), "engineStatus"));
    return JSONValue(Object{{"op", "deviceList"}, {"devices", JSONValue(std::move(list))}});
}

JSONValue AgentRouter::navigateToShellEnvelope() const { return navigateMessage(shellRoute_); }

JSONValue AgentRouter::eventEnvelope(std::string_view name, JSONValue payload) const {
    // The target is fixed to "apo"; runtimeParamsEvent and deviceStatusEvent differ only in name
    // and payload.
    return JSONValue(Object{{"op", "event"},
                            {"target", "apo"},
                            {"name", name},
                            {"payload", std::move(payload)},
                            {"deviceId", currentDeviceId()}});
}

JSONValue AgentRouter::runtimeParamsEvent(JSONValue payload) const {
    return eventEnvelope("runtimeParams", std::move(payload));
}

JSONValue AgentRouter::deviceStatusEvent(const std::string& status) const {
    // Only builds the message: engineStatus_ keeps its value until setEngineStatus is called.
    return eventEnvelope("deviceStatus", JSONValue(Object{{"status", status}}));
}

// -- interface state -------------------------------------------------------------------------

std::string AgentRouter::uiDeviceIdLocked() const {
    // An active device without a string "deviceId" also falls back to the default key, so the
    // result does not depend on a complete device entry.
    if (activeDeviceInfo_) {
        if (auto id = stringMember(*activeDeviceInfo_, "deviceId")) return *id;
    }
    return defaultDeviceKey_;
}

std::string AgentRouter::currentDeviceId() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return uiDeviceIdLocked();
}

std::string AgentRouter::deviceKey() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Reads "deviceKey", where currentDeviceId reads "deviceId". The two can differ for one
    // device, so they are not interchangeable.
    if (activeDeviceInfo_) {
        if (auto key = stringMember(*activeDeviceInfo_, "deviceKey")) return *key;
    }
    return defaultDeviceKey_;
}

// Chooses the preferred device, else the one already active, else the first, else none. With A and
// B listed, B active and an unlisted C preferred, B stays; if B has left the list too, A is
// chosen.
void AgentRouter::syncActiveDeviceSelectionLocked(const std::optional<std::string>& preferredDeviceId) {
    const auto find = [this](const std::string& id) -> const JSONValue* {
        // A device without a string "deviceId" matches no id, since an empty optional differs from
        // every string, but it can still be chosen as the first in the list.
        const auto it = std::find_if(devices_.begin(), devices_.end(),
                                     [&](const JSONValue& device) { return stringMember(device, "deviceId") == id; });
        return it == devices_.end() ? nullptr : &*it;
    };
    const JSONValue* chosen = preferredDeviceId ? find(*preferredDeviceId) : nullptr;
    if (chosen == nullptr && activeDeviceInfo_) {
        if (const auto current = stringMember(*activeDeviceInfo_, "deviceId")) chosen = find(*current);
    }
    if (chosen == nullptr && !devices_.empty()) chosen = &devices_.front();
    // Stores a copy, because chosen points into devices_, which updateDevices replaces. The copy
    // also picks up changed details of a device that was already active.
    activeDeviceInfo_ = chosen ? std::optional<JSONValue>(*chosen) : std::nullopt;
}

void AgentRouter::syncActiveDeviceSelection(std::optional<std::string> preferredDeviceId) {
    std::lock_guard<std::mutex> guard(stateLock_);
    syncActiveDeviceSelectionLocked(preferredDeviceId);
}

void AgentRouter::updateDevices(std::vector<JSONValue> devices, std::optional<std::string> preferredDeviceId) {
    // List and selection change under one lock, so no reader sees the new list with the old active
    // device.
    std::lock_guard<std::mutex> guard(stateLock_);
    devices_ = std::move(devices);
    syncActiveDeviceSelectionLocked(preferredDeviceId);
}

std::vector<JSONValue> AgentRouter::devices() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Returns a copy made under the lock, so the caller can walk it while the list is being
    // replaced.
    return devices_;
}

std::optional<JSONValue> AgentRouter::activeDeviceInfo() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return activeDeviceInfo_;
}

void AgentRouter::setEngineStatus(std::string status) {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Sends nothing itself; the new status shows in the next device message that is built.
    engineStatus_ = std::move(status);
}

std::string AgentRouter::engineStatus() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return engineStatus_;
}

void AgentRouter::setOnDevicePage(bool onDevicePage) {
    std::lock_guard<std::mutex> guard(stateLock_);
    onDevicePage_ = onDevicePage;
}

bool AgentRouter::isOnDevicePage() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return onDevicePage_;
}

void AgentRouter::setUpgradeCompletedFrom(std::optional<std::string> previousVersion) {
    std::lock_guard<std::mutex> guard(stateLock_);
    // The notice is part of each shell state until this is called again with none.
    upgradeCompletedFrom_ = std::move(previousVersion);
}

std::string AgentRouter::appVersion() {
    std::lock_guard<std::mutex> guard(appVersionLock);
    return appVersionStorage();
}

void AgentRouter::setAppVersion(std::string version) {
    std::lock_guard<std::mutex> guard(appVersionLock);
    appVersionStorage() = std::move(version);
}

// -- hooks -----------------------------------------------------------------------------------

void AgentRouter::setOnApoSet(std::function<void(const std::string&, const JSONValue&)> hook) {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Replaces the earlier hook, and an empty function switches it off. The lock lets hooks be
    // changed while requests run on another thread; the setters below work alike.
    hooks_.apoSet = std::move(hook);
}

void AgentRouter::setOnApoSetBatch(std::function<void(const std::vector<Change>&)> hook) {
    std::lock_guard<std::mutex> guard(stateLock_);
    hooks_.apoSetBatch = std::move(hook);
}

void AgentRouter::setOnActiveProfileChanged(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(stateLock_);
    hooks_.activeProfileChanged = std::move(hook);
}

void AgentRouter::setOnLanguageChanged(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> guard(stateLock_);
    hooks_.languageChanged = std::move(hook);
}

void AgentRouter::setOnExportDiagnostics(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(stateLock_);
    hooks_.exportDiagnostics = std::move(hook);
}

void AgentRouter::setOnOpenExternalUrl(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> guard(stateLock_);
    hooks_.openExternalUrl = std::move(hook);
}

void AgentRouter::setOnCheckForUpdates(std::function<void(bool)> hook) {
    std::lock_guard<std::mutex> guard(stateLock_);
    hooks_.checkForUpdates = std::move(hook);
}

void AgentRouter::setOnMicTest(std::function<JSONValue(const std::string&, const JSONValue&)> hook) {
    std::lock_guard<std::mutex> guard(stateLock_);
    hooks_.micTest = std::move(hook);
}

void AgentRouter::setLaunchAtLogin(std::function<void(bool)> setEnabled, std::function<bool()> isEnabled) {
    std::lock_guard<std::mutex> guard(stateLock_);
    // Both halves change under one lock, so the setter and the getter belong to the same pair.
    hooks_.setLaunchAtLogin = std::move(setEnabled);
    hooks_.isLaunchAtLogin = std::move(isEnabled);
}

void AgentRouter::notifyActiveProfileChanged() {
    // Runs a local copy of the hook, so replacing it meanwhile does not destroy the function being
    // called.
    if (const auto changed = hook(&Hooks::activeProfileChanged)) changed();
}

void AgentRouter::forwardApoChanges(const std::vector<Change>& changes) {
    if (changes.empty()) return;
    // The batch hook has priority and the single one is used only in its absence, so no change is
    // delivered twice. Two changes make one batch call, or two single calls in order.
    if (const auto batch = hook(&Hooks::apoSetBatch)) {
        batch(changes);
    } else if (const auto single = hook(&Hooks::apoSet)) {
        for (const auto& change : changes) single(change.path, change.value);
    }
}

// -- settings --------------------------------------------------------------------------------

void AgentRouter::applyLogControlsFromStore() {
    // A setting that is not stored leaves the logger as it is, rather than setting a default.
    if (const auto level = store_->get("/global/logLevel")) Log::setMinLevel(mapLogLevel(*level));
    if (const auto fileLog = store_->get("/global/enableQtLog")) Log::setFileLoggingEnabled(isTruthy(*fileLog));
}

void AgentRouter::applySettingSideEffects(const std::string& path, const JSONValue& value) {
    // Paths are compared whole, and any path not named here has no side effect. The caller has
    // stored the value by now.
    if (path == "/global/launchOnStart") {
        if (const auto setEnabled = hook(&Hooks::setLaunchAtLogin)) setEnabled(isTruthy(value));
    } else if (path == "/global/language") {
        const auto changed = hook(&Hooks::languageChanged);
        // Only a string is announced as a language; other values reach the store but not the hook.
        if (changed && value.stringIf()) changed(*value.stringIf());
    } else if (path == "/global/logLevel") {
        Log::setMinLevel(mapLogLevel(value));
    } else if (path == "/global/enableQtLog") {
        Log::setFileLoggingEnabled(isTruthy(value));
    }
}

// -- protocol and state operations -----------------------------------------------------------

AgentRouter::Replies AgentRouter::uiReady(const Request& request) {
    // Lower case makes "Shell" and "shell" the same page. A request that names no page counts as a
    // device page.
    const std::string page = asciiLower(request.text("page").value_or(""));
    setOnDevicePage(page != "shell");
    // Returns before the selection below, so opening the shell leaves the active device alone.
    if (page == "shell") return {shellStateMessage(), deviceListEnvelope()};
    // Has to precede the replies, because both carry the id of the active device. Without a
    // "deviceId" the current selection is kept if it is still listed.
    syncActiveDeviceSelection(request.text("deviceId"));
    return {activeDeviceMessage(), stateMessage()};
}

AgentRouter::Replies AgentRouter::syncState(const Request&) { return {stateMessage()}; }

AgentRouter::Replies AgentRouter::openDevice(const Request& request) {
    std::string url;
    {
        // Page flag, selection and route are handled under one lock, so the address belongs to the
        // device just selected even if the list changes meanwhile.
        std::lock_guard<std::mutex> guard(stateLock_);
        onDevicePage_ = true;
        syncActiveDeviceSelectionLocked(request.text("deviceId"));
        const auto route = activeDeviceInfo_ ? stringMember(*activeDeviceInfo_, "routePath") : std::nullopt;
        // With no device, or a device without a "routePath", the interface is sent to the shell
        // page.
        url = route.value_or(shellRoute_);
    }
    return {navigateMessage(std::move(url))};
}

AgentRouter::Replies AgentRouter::openShell(const Request&) {
    setOnDevicePage(false);
    return {navigateMessage(shellRoute_)};
}

AgentRouter::Replies AgentRouter::set(const Request& request) {
    const auto path = request.text("path");
    const JSONValue* value = request.member("value");
    // A JSON null is a value like others here; only a missing member is refused.
    if (!path || value == nullptr) return {refused(request, RefusalCode::badRequest, "set needs a path and a value")};

    // On the shell page "/activeProfile" picks a shell mode; it is no path of the device tree.
    if (request.text("page") == "shell" && *path == "/activeProfile" && value->stringIf()) {
        if (!shellModeStore_->setActiveProfile(*value->stringIf())) {
            // The shell state goes along with the refusal, so the page can show the mode still in
            // force.
            return {noSuchProfile(request), shellStateMessage()};
        }
        // Reached only after a successful switch; a refused mode leaves the device as it was.
        applyActiveModeToDevice();
        return {setAck(request, true, *value), shellStateMessage()};
    }

    // Runs before the store is touched, so a refused write leaves no trace.
    if (auto refusal = refusalOf(request, *path, *value)) return {std::move(*refusal)};
    // A batch of one, so set and setBatch share the rule that a write does not create a profile.
    // None means the profile is missing.
    const auto delta = store_->setBatchInExistingProfiles({Change{*path, *value}});
    if (!delta) return {noSuchProfile(request)};
    const JSONValue* target = request.member("target");
    // Forwards the changes the store reported, and only for the "apo" target; other writes are
    // stored and answered without reaching the engine hooks.
    if (request.text("target") == "apo") forwardApoChanges(delta->changes);
    applySettingSideEffects(*path, *value);

    // The acknowledgement comes first, then the delta, then the whole state if the EQ selection
    // changed.
    Replies replies{setAck(request, true, *value), deltaMessage(*delta, target)};
    if (changesEqSelection(*path)) replies.push_back(stateMessage());
    return replies;
}

AgentRouter::Replies AgentRouter::setBatch(const Request& request) {
    auto changes = parseChanges(request.member("args"));
    if (!changes) return {refused(request, RefusalCode::badRequest, "setBatch needs changes with a path and a value")};
    // All or nothing: one id the engine would misread refuses the whole batch.
    for (const auto& change : *changes) {
        // The whole batch is checked before anything is stored: if the third of three changes is
        // bad, the first two are not written either.
        if (auto refusal = refusalOf(request, change.path, change.value)) return {std::move(*refusal)};
    }
    // The list is moved away here, so the code below reads delta->changes instead.
    const auto delta = store_->setBatchInExistingProfiles(std::move(*changes));
    if (!delta) return {noSuchProfile(request)};
    if (request.text("target") == "apo") forwardApoChanges(delta->changes);

    Replies replies{setAck(request, true), deltaMessage(*delta, request.member("target"))};
    // One full state is enough, however many changes touch the EQ selection.
    if (std::any_of(delta->changes.begin(), delta->changes.end(),
                    [](const Change& change) { return changesEqSelection(change.path); })) {
        replies.push_back(stateMessage());
    }
    return replies;
}

std::optional<JSONValue> AgentRouter::refusalOf(const Request& request, const std::string& path,
                                               const JSONValue& value) const {
    // The path check goes first, since createsOnlyPlainIds builds store paths from the pieces and
    // relies on a clean path.
    if (const char* problem = pathProblem(path, value)) return refused(request, RefusalCode::badPath, problem);
    if (!createsOnlyPlainIds(path, value)) return refused(request, RefusalCode::badRequest, "invalid id");
    return std::nullopt;
}

// A write may bring a new EQ profile into being (the interface makes EQ profiles that way); such an
// id must be plain, or the engine would take it for an array index or a broken path. Ids that
// already exist pass, whatever they are. Profiles themselves are never made by a write.
bool AgentRouter::createsOnlyPlainIds(const std::string& path, const JSONValue& value) const {
    const auto pieces = pathPieces(path);
    if (pieces.empty() || pieces[0] != "profiles") return true;
    const auto newKeysArePlain = [this](const std::string& at, const JSONValue* members) {
        // A value that is absent or no object brings in no ids, so there is nothing to refuse.
        if (members == nullptr || members->objectIf() == nullptr) return true;
        for (const auto& [key, ignored] : *members->objectIf()) {
            if (ProfileId::isPlain(key)) continue;
            // The piece test precedes the lookup, because a key such as "a/b" joined to the path
            // would be looked up as two levels.
            if (!ProfileId::isPathPiece(key) || !store_->get(at + "/" + key)) return false;
        }
        return true;
    };
    if (pieces.size() == 1) return newKeysArePlain("/profiles", &value);
    const std::string eqProfiles = "/profiles/" + pieces[1] + "/EqChain/eqProfiles";
    // The shorter the path, the deeper the new ids sit in the value: with two pieces they are
    // under its EqChain/eqProfiles, with three under eqProfiles, with four they are its own keys.
    // From five pieces on, the id is in the path itself.
    switch (pieces.size()) {
        case 2: {
            const auto* chain = findMember(value, "EqChain");
            return newKeysArePlain(eqProfiles, chain ? findMember(*chain, "eqProfiles") : nullptr);
        }
        case 3:
            return pieces[2] != "EqChain" || newKeysArePlain(eqProfiles, findMember(value, "eqProfiles"));
        case 4:
            return pieces[2] != "EqChain" || pieces[3] != "eqProfiles" || newKeysArePlain(eqProfiles, &value);
        default:
            // For "/profiles/p1/EqChain/eqProfiles/eq1/name" the id is pieces[4], "eq1". It passes
            // if it is already stored or is plain; paths outside eqProfiles pass at once.
            return pieces[2] != "EqChain" || pieces[3] != "eqProfiles" || store_->get(eqProfiles + "/" + pieces[4]) ||
                   ProfileId::isPlain(pieces[4]);
    }
}

AgentRouter::Replies AgentRouter::get(const Request& request) {
    const auto path = request.text("path");
    // A missing path and a path with nothing stored are both answered with ok true and no value,
    // so the page cannot tell them apart.
    return {setAck(request, true, path ? store_->get(*path) : std::nullopt)};
}

AgentRouter::Replies AgentRouter::runUpdater(const Request& request) {
    const auto* background = request.member("background");
    // Anything but a boolean counts as false, which is a check in the foreground.
    const bool inBackground = background && background->asBool() ? *background->asBool() : false;
    if (const auto check = hook(&Hooks::checkForUpdates)) check(inBackground);
    // The empty list means no acknowledgement, even when a requestId was sent; exportDiagnostics
    // and openExternalUrl answer likewise.
    return {};
}

AgentRouter::Replies AgentRouter::exportDiagnostics(const Request&) {
    if (const auto exportBundle = hook(&Hooks::exportDiagnostics)) exportBundle();
    return {};
}

AgentRouter::Replies AgentRouter::openExternalUrl(const Request& request) {
    const auto url = request.text("url");
    const auto open = hook(&Hooks::openExternalUrl);
    if (url && open) open(*url);
    return {};
}

AgentRouter::Replies AgentRouter::micTest(const Request& request) {
    const std::string action = request.text("action").value_or("");
    const auto answer = hook(&Hooks::micTest);
    // The hook gets the whole request besides the action, so it can read further members itself.
    JSONValue result = answer ? answer(action, request.value)
                            : JSONValue(Object{{"ok", false}, {"error", "mic test service not configured"}});
    // An answer that is not an object becomes a plain failure, which then gets its code and
    // message below.
    Object ack = result.objectIf() ? *result.objectIf() : Object{{"ok", false}};
    // A refusal in the form of the others; "error" stays, the page shows it.
    if (const auto ok = ack.find("ok"); (ok == ack.end() || ok->second != JSONValue(true)) && !ack.contains("code")) {
        // A hook answer of {"ok":false,"error":"busy"} gets the message "busy"; without an error
        // text it is "mic test failed". An answer with its own "code" skips this block and keeps
        // its wording.
        const auto error = ack.find("error");
        const std::string message =
            error != ack.end() && error->second.stringIf() ? *error->second.stringIf() : std::string("mic test failed");
        ack.insert_or_assign("code", JSONValue(RefusalCode::micTestFailed));
        ack.insert_or_assign("message", JSONValue(message));
    }
    // These assignments overwrite members of the same name in the hook's answer, so a hook cannot
    // change the form of the reply or the request it belongs to.
    ack.insert_or_assign("op", JSONValue("micTest"));
    ack.insert_or_assign("event", JSONValue("ack"));
    ack.insert_or_assign("action", JSONValue(action));
    if (request.requestId) ack.insert_or_assign("requestId", *request.requestId);
    return {JSONValue(std::move(ack))};
}

}  // namespace vesk::agent
