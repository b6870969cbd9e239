/*
 * Checks how a device's state store is created and how snapshots and bridge leaves are obtained,
 * with a plug-in runtime, without one, and with one whose answers cannot be used.
 * `ScriptedRuntime` supplies the answers and is reached through `acrossTheBoundary`, so the calls
 * take the exported-object route. For a new store the order is runtime answer, then the module's
 * default configuration, then a built-in default profile. The other calls have host results of
 * their own to fall back on, which the tests compute first for comparison.
 */
#include <MacDeviceRuntimeAdapter.h>

#include <TestPaths.h>

#include <gtest/gtest.h>

#include <fstream>

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A runtime with fixed answers; `none` answers none where the interface allows it.
struct ScriptedRuntime final : MacDeviceRuntimeBase {
    // The exported runtime shares this object, so a test can change these answers after exporting
    // it and the next call sees the new value.
    std::optional<std::string> initial, normalized, prepared, leaves;
    std::optional<std::string> makeInitialSnapshotJSON(const std::optional<std::string>&) const override { return initial; }
    // Without a scripted answer the input is returned unchanged.
    std::string normalizeSnapshotJSON(const std::string& s) const override { return normalized.value_or(s); }
    std::string prepareCacheForStorageJSON(const std::string& s) const override { return prepared.value_or(s); }
    std::string bridgeLeavesJSON(const std::string&, const std::string&) const override { return leaves.value_or("[]"); }
};

// The same runtime reached through the object runtime's C tables, as a plug-in's would be.
std::shared_ptr<MacDeviceRuntime> acrossTheBoundary(std::shared_ptr<const MacDeviceRuntime> runtime) {
    // Ownership of the runtime moves into the exported object, which is adopted and wrapped again.
    // The result is used like any other runtime, but its calls pass through the tables.
    return macDeviceRuntimeFor(adoptMacObject(exportMacDeviceRuntime(std::move(runtime))));
}

JSONValue json(std::string_view text) { return JSONValue::parse(text).value_or(JSONValue()); }

class RuntimeAdapterTest : public ::testing::Test {
protected:
    TempDir dir{"vesk-adapter"};
    MacDeviceModule module;

    // The manifest is filled in by hand, without the parser, so no default configuration is set
    // until a test calls `useConfig`.
    void SetUp() override {
        module.rootURL = dir / "module";
        fs::create_directories(module.rootURL);
        module.manifest.id = "TarselK4";
        module.manifest.name = "VESK Tarsel K4";
        module.manifest.deviceKey = "TarselK4";
    }
    // Calling this again with the same name truncates the file, so a test can exchange the
    // configuration halfway through.
    void useConfig(std::string_view text, const std::string& relative = "config.json") {
        fs::create_directories((module.rootURL / relative).parent_path());
        std::ofstream(module.rootURL / relative) << text;
        module.manifest.ui.defaultConfig = relative;
    }
};

// The order lists "Loud" first while "Quiet" is active, so a store that ignored `profileOrder` or
// simply activated the first profile would be noticed.
const char* seedConfig = R"({"profiles":{"Quiet":{"name":"Quiet","APO":{"enable":1}},"Loud":{"name":"Loud"}},
                             "profileOrder":["Loud","Quiet"],"activeProfile":"Quiet"})";

// Compares profiles by name and in store order, since the ids under which a seed is stored need
// not be the names.
std::vector<std::string> names(const DeviceStateStore& store) {
    std::vector<std::string> out;
    for (const auto& id : store.profileOrder()) out.push_back(store.get("/profiles/" + id + "/name")->asString().value_or("?"));
    return out;
}

// 36 characters, upper-case hexadecimal groups of 8-4-4-4-12.
bool isUpperCaseUUID(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // The hyphens follow 8, 4, 4 and 4 digits: 8, 8+1+4 = 13, then 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        // At a hyphen position only '-' passes, elsewhere only a digit or A to F, so lower-case
        // ids are rejected.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

void expectDefaultProfile(const DeviceStateStore& store) {
    // A failed assertion leaves only this helper, not the calling test. It has to come first
    // because the next line reads element 0.
    ASSERT_EQ(store.profileOrder().size(), 1u);
    const std::string id = store.profileOrder()[0];
    EXPECT_TRUE(isUpperCaseUUID(id)) << id;
    EXPECT_EQ(store.activeProfile(), id);
    const auto profile = *store.get("/profiles/" + id);
    EXPECT_EQ(profile.valueAtPath("name"), JSONValue("Default"));
    EXPECT_EQ(profile.valueAtPath("legacyKey"), JSONValue("Default"));
    EXPECT_EQ(profile.valueAtPath("schemaVersion"), JSONValue(1));
    EXPECT_EQ(profile.valueAtPath("id"), JSONValue(id));
    EXPECT_EQ(profile.valueAtPath("compressor"), DefaultProfile::seed().valueAtPath("compressor"));
}

TEST_F(RuntimeAdapterTest, InitialStoreWithoutRuntime) {
    expectDefaultProfile(*MacDeviceRuntimeAdapter::makeInitialStore(nullptr, module));
    useConfig(seedConfig);
    const auto store = MacDeviceRuntimeAdapter::makeInitialStore(nullptr, module);
    EXPECT_EQ(names(*store), (std::vector<std::string>{"Loud", "Quiet"}));
    EXPECT_EQ(store->get("/profiles/" + store->activeProfile() + "/name"), JSONValue("Quiet"));
    // A readable file with no profiles counts as no seed, so the default profile appears and
    // nothing of the earlier configuration survives.
    useConfig(R"({"profiles":{}})");  // refused by the seed reader
    expectDefaultProfile(*MacDeviceRuntimeAdapter::makeInitialStore(nullptr, module));
}

TEST_F(RuntimeAdapterTest, InitialStoreFromRuntimeAndItsFallbacks) {
    useConfig(seedConfig);
    auto scripted = std::make_shared<ScriptedRuntime>();
    const auto runtime = acrossTheBoundary(scripted);

    // The seed configuration is present too, so finding "FromPlugin" alone shows that the
    // runtime's answer takes precedence and is not merged with the seed.
    scripted->initial = R"({"rev":0,"activeProfile":"p1","profileOrder":["p1"],"root":{"profiles":{"p1":{"name":"FromPlugin"}}}})";
    auto store = MacDeviceRuntimeAdapter::makeInitialStore(runtime.get(), module);
    EXPECT_EQ(names(*store), (std::vector<std::string>{"FromPlugin"}));
    EXPECT_EQ(store->activeProfile(), "p1");

    // Every unusable answer falls back to the seed: none, not JSON, and a snapshot the store refuses.
    for (std::optional<std::string> answer : {std::optional<std::string>{}, std::optional<std::string>{"not json"},
                                              std::optional<std::string>{"[]"}, std::optional<std::string>{R"({"rev":3})"}}) {
        scripted->initial = answer;
        store = MacDeviceRuntimeAdapter::makeInitialStore(runtime.get(), module);
        EXPECT_EQ(names(*store), (std::vector<std::string>{"Loud", "Quiet"})) << answer.value_or("none");
    }
    // With the configuration gone as well, the last step remains: the default profile.
    module.manifest.ui.defaultConfig.reset();
    scripted->initial = "[]";
    expectDefaultProfile(*MacDeviceRuntimeAdapter::makeInitialStore(runtime.get(), module));
}

TEST_F(RuntimeAdapterTest, DefaultConfigurationOutsideTheFolderIsNotRead) {
    std::ofstream(dir / "outside.json") << seedConfig;
    // The file exists and holds a valid seed, so its location alone is the reason for it being
    // ignored. The symbolic link below has an innocent relative name but leads to the same place.
    module.manifest.ui.defaultConfig = "../outside.json";
    expectDefaultProfile(*MacDeviceRuntimeAdapter::makeInitialStore(nullptr, module));
    fs::create_symlink(dir / "outside.json", module.rootURL / "link.json");
    module.manifest.ui.defaultConfig = "link.json";
    expectDefaultProfile(*MacDeviceRuntimeAdapter::makeInitialStore(nullptr, module));
}

TEST(RuntimeAdapter, SnapshotsFallBackWhenTheAnswerIsUnusable) {
    const JSONValue snapshot = json(R"({"rev":2,"activeProfile":"a","profileOrder":["a"],
        "root":{"profiles":{"a":{"name":"A","EqChain":{"enable":1}}}}})");
    const JSONValue normalizedByHost = DefaultProfile::normalizeSnapshot(snapshot);
    // If both values were equal, the checks below could not tell a fallback to the host's
    // normalisation from an unchanged snapshot.
    ASSERT_NE(normalizedByHost, snapshot);  // the default normalisation changes something here

    auto scripted = std::make_shared<ScriptedRuntime>();
    const auto runtime = acrossTheBoundary(scripted);
    using namespace MacDeviceRuntimeAdapter;
    EXPECT_EQ(normalizeLoadedSnapshot(snapshot, nullptr), normalizedByHost);
    // The two fallbacks differ: loading uses the host's normalisation, whereas storing hands the
    // snapshot on unchanged.
    EXPECT_EQ(prepareSnapshotForStorage(snapshot, nullptr), snapshot);

    scripted->normalized = scripted->prepared = "not json";
    EXPECT_EQ(normalizeLoadedSnapshot(snapshot, runtime.get()), normalizedByHost);
    EXPECT_EQ(prepareSnapshotForStorage(snapshot, runtime.get()), snapshot);

    // Parseable JSON is accepted as it is, even though this object has none of a snapshot's
    // members.
    scripted->normalized = scripted->prepared = R"({"from":"plugin"})";
    EXPECT_EQ(normalizeLoadedSnapshot(snapshot, runtime.get()), json(R"({"from":"plugin"})"));
    EXPECT_EQ(prepareSnapshotForStorage(snapshot, runtime.get()), json(R"({"from":"plugin"})"));
}

TEST(RuntimeAdapter, BridgeLeaves) {
    const JSONValue profile = DefaultProfile::seed();
    std::vector<std::pair<std::string, JSONValue>> hostLeaves;
    for (const auto& leaf : DefaultProfile::apoLeaves(profile, "p")) hostLeaves.emplace_back(leaf.path, leaf.value);
    // The host's leaves must not be empty, or the case "[]", where nothing is pushed, would look
    // the same as a fallback.
    ASSERT_FALSE(hostLeaves.empty());

    auto scripted = std::make_shared<ScriptedRuntime>();
    const auto runtime = acrossTheBoundary(scripted);
    using Leaves = std::vector<std::pair<std::string, JSONValue>>;
    struct Case {
        std::optional<std::string> answer;
        Leaves leaves;
    } cases[] = {
        {"[]", {}},                // nothing pushed
        {"{}", hostLeaves},        // not an array: the default leaves
        {"not json", hostLeaves},
        {R"([{"path":"/a","value":1},{"path":"/b","value":null},{"path":2,"value":1},{"value":1},{"path":"/c"},{},3,
             {"path":"/d","value":{"x":[1]}}])",
         {{"/a", JSONValue(1)}, {"/b", JSONValue()}, {"/d", json(R"({"x":[1]})")}}},
        {R"([1,"x"])", {}},
    };
    // Once the answer is an array, bad elements are skipped one by one and the host's leaves stay
    // out of it, even if nothing remains, as with [1,"x"]. A null value is kept because the member
    // is present, while "/c" has no value and goes.
    for (const auto& c : cases) {
        scripted->leaves = c.answer;
        EXPECT_EQ(MacDeviceRuntimeAdapter::bridgeLeaves(runtime.get(), "p", profile), c.leaves) << *c.answer;
    }
    EXPECT_EQ(MacDeviceRuntimeAdapter::bridgeLeaves(nullptr, "p", profile), hostLeaves);
}

// A loaded store without any profile is repaired from the seed, keeping its other settings; one
// with profiles is taken as it is.
TEST_F(RuntimeAdapterTest, ALoadedStoreWithoutProfilesIsRepairedFromTheSeed) {
    useConfig(seedConfig);
    const struct {
        const char* loaded;
        bool repaired;
        std::optional<std::string> language;
    } cases[] = {
        {R"({"version":1})", true, std::nullopt},
        {R"({"rev":4,"root":{"profiles":{}}})", true, std::nullopt},
        {R"({"rev":4,"profileOrder":["gone"],"root":{"profiles":{},"global":{"language":"de"}}})", true, "de"},
        {R"({"rev":4,"root":{"global":{"language":"fr"}}})", true, "fr"},
        {R"({"rev":4,"activeProfile":"Mine","root":{"profiles":{"Mine":{"name":"Mine"}}}})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loaded);
        // Starting from the opposite of the expected result proves that the call writes the flag
        // in both outcomes.
        bool repaired = !c.repaired;
        const auto store = MacDeviceRuntimeAdapter::makeLoadedStore(json(c.loaded), nullptr, module, &repaired);
        EXPECT_EQ(repaired, c.repaired);
        if (c.repaired) {
            EXPECT_EQ(names(*store), (std::vector<std::string>{"Loud", "Quiet"}));
        } else {
            EXPECT_EQ(names(*store), (std::vector<std::string>{"Mine"}));
        }
        // A missing language has to stay missing: the repair adds profiles but does not invent
        // other settings.
        const auto language = store->get("/global/language");
        EXPECT_EQ(language ? language->asString() : std::nullopt, c.language);
    }
}

}  // namespace
}  // namespace vesk::agent
