/*
 * Builds the starting state the router tests share and turns replies into something short to
 * compare. A RouterFixture makes a device store and a shell store, hands both to one router,
 * announces two devices and installs hooks that only write down their arguments. A test sends
 * request text through send(), which parses it and returns the router's replies, then looks at the
 * replies, the stores and the recorded calls. Both stores start at revision 0, which some tests
 * rely on when they compare revisions.
 */
#pragma once
// A router over two small stores, with every hook recording what reached it.
#include "AgentRouter.h"
#include "DefaultProfile.h"
#include "JSONValue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vesk::agent::test {

// Bad JSON marks the test as failed but does not stop it: the caller goes on with a default
// JSONValue.
inline JSONValue json(std::string_view text) {
    auto parsed = JSONValue::parse(text);
    if (!parsed) ADD_FAILURE() << "bad test JSON: " << text;
    return parsed.value_or(JSONValue());
}

inline std::string text(const JSONValue& value, std::string_view path) {
    const auto found = value.valueAtPath(path);
    return found && found->stringIf() ? *found->stringIf() : std::string("<none>");
}

// "state", "setAck+" / "setAck-" for the ok flag, and so on: the shape of a reply list.
inline std::vector<std::string> shape(const std::vector<JSONValue>& replies) {
    std::vector<std::string> ops;
    for (const auto& reply : replies) {
        std::string op = text(reply, "op");
        // An ack without an ok field also becomes "setAck-", since only a true value gives the
        // plus.
        if (op == "setAck") op += reply.valueAtPath("ok") == JSONValue(true) ? "+" : "-";
        ops.push_back(op);
    }
    return ops;
}

// Device store: a preset "Default", a scene "P1" with three EQ profiles (E2 a preset), "P2" with one.
// Shell store: mode M1 (active) binds P1 for the device key "k4"; M2 binds nothing.
inline std::shared_ptr<DeviceStateStore> makeDeviceStore() {
    JSONValue defaultProfile = DefaultProfile::seed()
                                   .settingAtPath(JSONValue(1), "isPreset")
                                   .settingAtPath(JSONValue("Default"), "name")
                                   .settingAtPath(JSONValue("Default"), "id");
    // The three EQ profiles carry the preset mark in its three forms: absent on E1, 1 on E2 and 0
    // on E3.
    const JSONValue p1 = json(R"({"name":"P1","isPreset":0,"EqChain":{"enable":1,"activeEqProfileId":"E1",
        "eqProfilesOrder":["E1","E2","E3"],
        "eqProfiles":{"E1":{"bands":[]},"E2":{"isPreset":1,"bands":[]},"E3":{"isPreset":0,"bands":[]}}}})");
    // F2 exists but is not listed in the order, and there is no active EQ id; the delete tests
    // need both.
    const JSONValue p2 = json(R"({"name":"P2","EqChain":{"eqProfilesOrder":["F1"],
        "eqProfiles":{"F1":{"bands":[]},"F2":{"bands":[]}}}})");
    return std::make_shared<DeviceStateStore>(DeviceStateStore::Profiles{{"Default", defaultProfile}, {"P1", p1}, {"P2", p2}},
                                              std::vector<std::string>{"Default", "P1", "P2"}, "Default");
}

inline std::shared_ptr<DeviceStateStore> makeShellStore() {
    return std::make_shared<DeviceStateStore>(
        DeviceStateStore::Profiles{
            {"M1", json(R"({"name":"My Profile","bindings":{"k4":{"sceneProfileId":"P1","sceneProfileName":"P1"}}})")},
            {"M2", json(R"j({"name":"My Profile (1)","bindings":{}})j")}},
        std::vector<std::string>{"M1", "M2"}, "M1");
}

struct RouterFixture {
    std::shared_ptr<DeviceStateStore> store = makeDeviceStore();
    std::shared_ptr<DeviceStateStore> shell = makeShellStore();
    // Declared after the two stores because its initialiser reads them, and members are built in
    // the order they are declared.
    AgentRouter router{store, shell, "k4", "/shell/index.html"};

    int activeProfileChanged = 0;
    std::vector<std::vector<Change>> apoBatches;
    std::vector<std::string> languages;
    std::vector<bool> launchAtLogin;
    std::vector<bool> updateChecks;
    std::vector<std::string> urls;
    int diagnostics = 0;
    std::vector<std::string> micTestActions;

    // Without hooks the router still gets its devices, so a test can see how requests are answered
    // when nobody listens. The hooks capture this, so a fixture must stay where it was built and
    // not be copied or moved.
    explicit RouterFixture(bool withHooks = true) {
        router.updateDevices({json(R"({"deviceId":"dev1","deviceKey":"k4","routePath":"/k4/index.html"})"),
                              json(R"({"deviceId":"dev2","deviceKey":"k4"})")});
        if (!withHooks) return;
        router.setOnActiveProfileChanged([this] { ++activeProfileChanged; });
        router.setOnApoSetBatch([this](const std::vector<Change>& changes) { apoBatches.push_back(changes); });
        router.setOnLanguageChanged([this](const std::string& language) { languages.push_back(language); });
        router.setLaunchAtLogin([this](bool on) { launchAtLogin.push_back(on); }, [] { return true; });
        router.setOnCheckForUpdates([this](bool background) { updateChecks.push_back(background); });
        router.setOnOpenExternalUrl([this](const std::string& url) { urls.push_back(url); });
        router.setOnExportDiagnostics([this] { ++diagnostics; });
        router.setOnMicTest([this](const std::string& action, const JSONValue& request) {
            micTestActions.push_back(action);
            return JSONValue(JSONValue::Object{{"ok", true}, {"captureId", "c1"}, {"echo", request}});
        });
    }

    std::vector<JSONValue> send(std::string_view request) { return router.handle(json(request)); }
};

}  // namespace vesk::agent::test
