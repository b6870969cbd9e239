/*
 * Checks the built plug-in in two ways: its answers through the adapter must equal those the host
 * gives when the runtime is null, and direct calls to the runtime must turn down or pass through
 * unusable text in a fixed way. The tests share one loaded plug-in from the fixture, and stores
 * are made afresh where needed. Each test asserts that loading succeeded before it dereferences
 * the runtime.
 */
#include "TarselK4Fixture.h"

namespace vesk::test {
namespace {

using agent::JSONValue;
namespace Adapter = agent::MacDeviceRuntimeAdapter;

TEST(TarselK4Device, ThePlugInFoldersOfTheBuildLoad) {
    auto& p = TarselK4Plugin::shared();
    std::vector<std::string> ids;
    for (const auto& m : p.manager->modules()) ids.push_back(m.manifest.id);
    // The comparison covers order as well as content: the device's module comes first, the shell
    // second.
    EXPECT_EQ(ids, (std::vector<std::string>{"TarselK4", "shell"}));
    EXPECT_EQ(p.manager->shellModule()->manifest.id, "shell");
    EXPECT_EQ(p.module.manifest.id, "TarselK4");
    EXPECT_EQ(p.module.deviceRoute(), "/tarselk4/index.html");
    EXPECT_EQ(p.manager->httpMounts().size(), 2u);
    for (const auto& mount : p.manager->httpMounts()) EXPECT_TRUE(std::filesystem::exists(mount.folder / "index.html"));
    EXPECT_TRUE(p.module.matches({"usb-0d8c-k4", "VESK Tarsel K4", true, {}, {}}));
    EXPECT_TRUE(p.manager->shellModule()->defaultConfigURL());

    ASSERT_TRUE(p.loaded);
    EXPECT_EQ(p.loaded->plugin->pluginId(), "TarselK4");
    EXPECT_EQ(p.loaded->plugin->pluginVersion(), "1.0.0");
    EXPECT_EQ(p.loaded->plugin->pluginApiVersion(), 1);
    // A Swift mangled class name, in which each part follows its length: 14 for TarselK4Device,
    // the module, and 21 for TarselK4DeviceRuntime, the class. Renaming either changes this text,
    // and its number too if the length differs.
    EXPECT_TRUE(agent::MacObjectRuntime::shared().lookUpClass("_TtC14TarselK4Device21TarselK4DeviceRuntime"));
}

TEST(TarselK4Device, InitialSnapshot) {
    auto& p = TarselK4Plugin::shared();
    ASSERT_TRUE(p.loaded);
    // No text, text that is not JSON, an object whose profiles are empty and an array at the root
    // each give no snapshot, not an empty one.
    for (std::optional<std::string> refused : {std::optional<std::string>{}, std::optional<std::string>{"not json"},
                                               std::optional<std::string>{R"({"profiles":{}})"},
                                               std::optional<std::string>{"[1]"}})
        EXPECT_EQ(p.runtime().makeInitialSnapshotJSON(refused), std::nullopt) << refused.value_or("none");

    const std::string config = p.defaultConfig();
    const auto first = p.runtime().makeInitialSnapshotJSON(config);
    const auto second = p.runtime().makeInitialSnapshotJSON(config);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);  // new ids on every call
    EXPECT_EQ(JSONValue::parse(*first)->valueAtPath("rev"), JSONValue(0));

    // The same profiles as the host builds from the same text without the plug-in.
    const auto withPlugin = Adapter::makeInitialStore(p.loaded->runtime.get(), p.module);
    // Each store has its own generated ids, so the profiles are compared with ids blanked.
    const auto withoutPlugin = Adapter::makeInitialStore(nullptr, p.module);
    EXPECT_EQ(profilesInOrder(*withPlugin), profilesInOrder(*withoutPlugin));
    EXPECT_EQ(profilesInOrder(*withPlugin).size(), 1u);
    EXPECT_EQ(withPlugin->get("/profiles/" + withPlugin->activeProfile() + "/name"), JSONValue("Default"));
}

TEST(TarselK4Device, NormalisationEqualsTheHostsFallback) {
    auto& p = TarselK4Plugin::shared();
    ASSERT_TRUE(p.loaded);
    // Text that does not parse comes back unchanged from both calls.
    EXPECT_EQ(p.runtime().normalizeSnapshotJSON("not json {"), "not json {");
    EXPECT_EQ(p.runtime().prepareCacheForStorageJSON("not json {"), "not json {");

    const auto store = Adapter::makeInitialStore(nullptr, p.module);
    const JSONValue snapshots[] = {
        store->persistedSnapshot(),
        // An equaliser without its EQ-profile id, as older state has it.
        store->persistedSnapshot().settingAtPath(JSONValue(JSONValue::Object{{"enable", JSONValue(1)}}),
                                                 "root/profiles/" + store->activeProfile() + "/EqChain"),
        JSONValue(JSONValue::Array{}),
    };
    for (const auto& snapshot : snapshots) {
        const JSONValue host = Adapter::normalizeLoadedSnapshot(snapshot, nullptr);
        EXPECT_EQ(Adapter::normalizeLoadedSnapshot(snapshot, p.loaded->runtime.get()), host);
        // Storage preparation normalises too (the host alone stores the snapshot as it is).
        EXPECT_EQ(Adapter::prepareSnapshotForStorage(snapshot, p.loaded->runtime.get()), host);
        // Asks the runtime directly and compares the serialised text, so the plug-in must also
        // write the JSON exactly as the host does.
        EXPECT_EQ(p.runtime().normalizeSnapshotJSON(snapshot.jsonString()), host.jsonString());
    }
}

TEST(TarselK4Device, BridgeLeavesEqualTheHostsFallback) {
    auto& p = TarselK4Plugin::shared();
    ASSERT_TRUE(p.loaded);
    // Broken JSON, an empty object and a profile with nothing but a name all give an empty array,
    // so a caller can parse the answer in each case.
    EXPECT_EQ(p.runtime().bridgeLeavesJSON("p", "{oops"), "[]");
    EXPECT_EQ(p.runtime().bridgeLeavesJSON("p", "{}"), "[]");
    EXPECT_EQ(p.runtime().bridgeLeavesJSON("p", R"({"name":"no modules"})"), "[]");

    const auto store = Adapter::makeInitialStore(nullptr, p.module);
    const auto [id, profile] = store->activeProfileSnapshot();
    ASSERT_TRUE(profile);
    // A negative fraction and a string join the values compared. -7.25 is exact in binary, so
    // rounding cannot cause a mismatch.
    const JSONValue edited = profile->settingAtPath(JSONValue(-7.25), "compressor/threshold_db")
                                 .settingAtPath(JSONValue("text"), "limiter/mode");
    for (const auto& value : {*profile, edited}) {
        const auto host = Adapter::bridgeLeaves(nullptr, id, value);
        // Two empty lists would compare equal and prove nothing, and the first element is read
        // below.
        ASSERT_FALSE(host.empty());
        EXPECT_EQ(Adapter::bridgeLeaves(p.loaded->runtime.get(), id, value), host);
        const auto answer = JSONValue::parse(p.runtime().bridgeLeavesJSON(id, value.jsonString()));
        ASSERT_TRUE(answer && answer->arrayIf());
        ASSERT_EQ(answer->arrayIf()->size(), host.size());
        // Fixes the form of an entry in the text, an object with path and value; the whole list
        // was already compared through the adapter.
        EXPECT_EQ((*answer->arrayIf())[0], JSONValue(JSONValue::Object{{"path", JSONValue(host[0].first)}, {"value", host[0].second}}));
    }
}

}  // namespace
}  // namespace vesk::test
