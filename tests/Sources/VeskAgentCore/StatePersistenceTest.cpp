/*
 * Checks StatePersistence by writing snapshots into a temporary folder tree and comparing files,
 * log lines and reloaded values with what is expected. A snapshot is split into state.json, a
 * profile index and a folder per profile, and load() puts these back together, migrates a legacy
 * file or finishes a save from its journal. The fixture owns the folder, a manual clock and a log
 * sink; a fresh make() on the same folder plays the part of a restart. Tests of scheduled saves
 * must let the persistence queue run before they move the clock or look at the disk. Later tests
 * put obstacles in the way or refuse writes to see which state survives a failure.
 */
#include "StatePersistence.h"

#include "DeviceStateStore.h"
#include "JSONTestSupport.h"
#include "Log.h"
#include "StatePersistenceTestSupport.h"
#include "TestPaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vesk::agent::JSONValue;
using vesk::agent::Log;
using vesk::agent::StatePersistence;
using vesk::test::Array;
using vesk::test::json;
using vesk::test::Object;
using vesk::test::storeTree;
using namespace std::chrono_literals;

using vesk::test::RecordingSink;

// Reads the raw bytes without newline translation, so that contents can be compared exactly. A
// file that can't be opened gives an empty string, the same as an empty file.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates missing parent folders and replaces old content. The unnamed stream is closed at the end
// of its statement, so the text is on disk when the function returns. Whether the write itself
// succeeded is not reported.
void writeText(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A missing or unparsable file marks the test as failed but does not stop it; the caller then goes
// on with a default JSONValue.
JSONValue readJson(const fs::path& file) {
    auto value = StatePersistence::readJSONFile(file);
    EXPECT_TRUE(value) << file;
    return value.value_or(JSONValue());
}

// Gives each test its own folder, clock and sink, as gtest builds a new fixture object for each
// test.
class StatePersistenceTest : public ::testing::Test {
protected:
    // The log settings are process-wide, so they are redirected here and put back in TearDown.
    // Without the sink, logged() would have nothing to search.
    void SetUp() override {
        Log::setFileLoggingEnabled(false);
        Log::setSystemLogSink(sink);
    }
    // Runs even after a failed ASSERT, so the next test does not inherit this sink or the disabled
    // file logging.
    void TearDown() override {
        Log::setSystemLogSink(nullptr);
        Log::setFileLoggingEnabled(true);
    }

    // Builds an instance that shares nothing in memory with earlier ones except the clock, so what
    // it loads has to come from disk. The 0.3 is the save delay in seconds, the 300 ms that the
    // debounce tests count out. The legacy name is looked up in root(), two levels above the state
    // file, which is why tests put old files there.
    std::shared_ptr<StatePersistence> make(const std::string& key = "TarselK4",
                                           std::optional<fs::path> shellModes = std::nullopt,
                                           const std::string& legacyName = "state.json") {
        return std::make_shared<StatePersistence>(root() / StatePersistence::sanitizePathComponent(key) / "local-default" /
                                                      "state.json",
                                                  0.3, std::move(shellModes), key, "local-default", legacyName, clock);
    }
    fs::path root() const { return dir.path() / "VeskStudio"; }
    // Matches the default key of make(). A test with another key, such as "shell", has to build
    // its path from root().
    fs::path store() const { return root() / "TarselK4" / "local-default"; }
    // Looks for a part of a line, so callers can check the fixed words and the file name without
    // knowing the whole message.
    bool logged(const std::string& fragment) {
        for (const auto& line : sink->lines()) {
            if (line.find(fragment) != std::string::npos) return true;
        }
        return false;
    }

    // Declared first and therefore destroyed last, after the clock and the sink.
    vesk::test::TempDir dir{"vesk-state"};
    // Time stands still until a test calls advance(), which makes a check such as "not yet at 299
    // ms, written at 300 ms" exact and independent of the machine's speed.
    std::shared_ptr<vesk::dispatch::ManualClock> clock = std::make_shared<vesk::dispatch::ManualClock>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// A snapshot with everything the layout has to get right: orders with repeats and unknown ids,
// ids that need encoding, a non-object profile and EQ profile, settings that are not stored.
const char* const kGoldenSnapshot = R"({
  "rev": 7, "activeProfile": "x", "profileOrder": ["b", "x", "b"],
  "root": {
    "global": {"logLevel": 3},
    "profiles": {
      "a": {"name": "Alpha", "legacyKey": "A", "isPreset": 1, "noise_gate": {"threshold": -40.125},
            "EqChain": {"enable": 1, "activeEqProfileId": "e1", "eqProfilesOrder": ["e2"],
                        "eqProfiles": {"e1": {"name": "One", "bands": [{"gain": 0.707}]}, "e2": {"bands": []}, "e3": 5}}},
      "b": {"limiter": {"ceiling": -1}},
      "My Scene": {"name": "Scene"},
      "Rock/Pop": {"name": "Rock", "isPreset": false},
      "n": 5
    }
  }
})";

// Profile order ["b","x","b"] becomes b once, without the unknown x, followed by the profiles it
// did not name in byte order: "My Scene", "Rock/Pop", "a", "n". Capitals sort before small
// letters. Profile n is the number 5, so it keeps its place in the order but gets neither an index
// entry nor a folder.
TEST_F(StatePersistenceTest, SplitWriteProducesExactlyTheGoldenFiles) {
    auto persistence = make();
    ASSERT_TRUE(persistence->writeSplitSnapshot(json(kGoldenSnapshot)));

    // Maps each path relative to the store to its content, with "<dir>" standing for a folder, so
    // that empty or surplus folders show up in the comparison too.
    auto files = storeTree(store());
    // The moment of the write, whole seconds in UTC; then left out of the comparison.
    const JSONValue state = *JSONValue::parse(files["state.json"]);
    const std::string seen = *state.valueAtPath("/device/lastSeenAt")->stringIf();
    EXPECT_TRUE(std::regex_match(seen, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << seen;
    // The state file is parsed and serialized again with the fixed time "T", as the real time
    // differs from run to run. The other files are compared in the bytes they have on disk.
    files["state.json"] = state.settingAtPath(JSONValue("T"), "/device/lastSeenAt").jsonString();

    // Passes the expected text through the same parser and serializer, so the line breaks and
    // spaces of the literals below don't matter.
    const auto text = [](const char* source) { return json(source).jsonString(); };
    // A missing name or legacyKey falls back to the id, and a missing isPreset is indexed as 0,
    // while a given value keeps its type: 1 for a, false for "Rock/Pop". The EQ order ["e2"] grows
    // to e2, e1, e3, and e3, a number, gets no entry. Numbers are rounded to two decimals: -40.125
    // becomes -40.13 and 0.707 becomes 0.71.
    const std::map<std::string, std::string> expected = {
        {"state.json",
         text(R"({"storageSchemaVersion":2,"storageModel":"profile-files-v1","schemaVersion":1,"deviceKey":"TarselK4",
                  "containerId":"local-default","rev":7,"activeProfile":"x",
                  "profileOrder":["b","My Scene","Rock/Pop","a","n"],
                  "device":{"displayName":"","lastSeenAt":"T"},"indexes":{"profiles":"profiles/index.json"}})")},
        {"profiles", "<dir>"},
        {"profiles/index.json",
         text(R"({"schemaVersion":1,"profileOrder":["b","My Scene","Rock/Pop","a","n"],"profiles":{
           "b":{"id":"b","storageId":"b","legacyKey":"b","name":"b","path":"profiles/b.veskProfile/profile.json","isPreset":0},
           "My Scene":{"id":"My Scene","storageId":"My Scene","legacyKey":"My Scene","name":"Scene",
                       "path":"profiles/My Scene.veskProfile/profile.json","isPreset":0},
           "Rock/Pop":{"id":"Rock/Pop","storageId":"Rock/Pop","legacyKey":"Rock/Pop","name":"Rock",
                       "path":"profiles/Rock%2FPop.veskProfile/profile.json","isPreset":false},
           "a":{"id":"a","storageId":"a","legacyKey":"A","name":"Alpha","path":"profiles/a.veskProfile/profile.json","isPreset":1}}})")},
        {"profiles/b.veskProfile", "<dir>"},
        {"profiles/b.veskProfile/profile.json",
         text(R"({"limiter":{"ceiling":-1},"schemaVersion":1,"id":"b","legacyKey":"b","name":"b"})")},
        {"profiles/b.veskProfile/eqProfiles", "<dir>"},
        {"profiles/b.veskProfile/eqProfiles/index.json", text(R"({"schemaVersion":1,"eqProfileOrder":[],"eqProfiles":{}})")},
        {"profiles/My Scene.veskProfile", "<dir>"},
        {"profiles/My Scene.veskProfile/profile.json",
         text(R"({"name":"Scene","schemaVersion":1,"id":"My Scene","legacyKey":"My Scene"})")},
        {"profiles/My Scene.veskProfile/eqProfiles", "<dir>"},
        {"profiles/My Scene.veskProfile/eqProfiles/index.json",
         text(R"({"schemaVersion":1,"eqProfileOrder":[],"eqProfiles":{}})")},
        {"profiles/Rock%2FPop.veskProfile", "<dir>"},
        {"profiles/Rock%2FPop.veskProfile/profile.json",
         text(R"({"name":"Rock","isPreset":false,"schemaVersion":1,"id":"Rock/Pop","legacyKey":"Rock/Pop"})")},
        {"profiles/Rock%2FPop.veskProfile/eqProfiles", "<dir>"},
        {"profiles/Rock%2FPop.veskProfile/eqProfiles/index.json",
         text(R"({"schemaVersion":1,"eqProfileOrder":[],"eqProfiles":{}})")},
        {"profiles/a.veskProfile", "<dir>"},
        {"profiles/a.veskProfile/profile.json",
         text(R"({"name":"Alpha","legacyKey":"A","isPreset":1,"noise_gate":{"threshold":-40.13},
                  "EqChain":{"enable":1,"activeEqProfileId":"e1"},"schemaVersion":1,"id":"a"})")},
        {"profiles/a.veskProfile/eqProfiles", "<dir>"},
        {"profiles/a.veskProfile/eqProfiles/index.json",
         text(R"({"schemaVersion":1,"eqProfileOrder":["e2","e1","e3"],"eqProfiles":{
           "e1":{"id":"e1","storageId":"e1","legacyKey":"e1","name":"One",
                 "path":"profiles/a.veskProfile/eqProfiles/e1.veskEqProfile/eqProfile.json","isPreset":0},
           "e2":{"id":"e2","storageId":"e2","legacyKey":"e2","name":"e2",
                 "path":"profiles/a.veskProfile/eqProfiles/e2.veskEqProfile/eqProfile.json","isPreset":0}}})")},
        {"profiles/a.veskProfile/eqProfiles/e1.veskEqProfile", "<dir>"},
        {"profiles/a.veskProfile/eqProfiles/e1.veskEqProfile/eqProfile.json",
         text(R"({"name":"One","bands":[{"gain":0.71}],"schemaVersion":1,"id":"e1","legacyKey":"e1"})")},
        {"profiles/a.veskProfile/eqProfiles/e2.veskEqProfile", "<dir>"},
        {"profiles/a.veskProfile/eqProfiles/e2.veskEqProfile/eqProfile.json",
         text(R"({"bands":[],"schemaVersion":1,"id":"e2","legacyKey":"e2","name":"e2"})")},
    };
    // Compares the whole map, so a file too many fails the test just as a missing one does.
    EXPECT_EQ(files, expected);
    // If the slash in "Rock/Pop" reached the path unescaped, it would create a folder "Rock" with
    // another one inside it.
    EXPECT_FALSE(fs::exists(dir.path() / "VeskStudio" / "TarselK4" / "local-default" / "profiles" / "Rock"));

    // Read back: the same profiles with their identity members, the EQ order as written (the id
    // without a file included), the number 5 and the unknown active id kept as they were.
    const auto loaded = persistence->load();
    ASSERT_TRUE(loaded);
    // The EqChain of a is joined from two places: enable and activeEqProfileId come from its
    // profile.json, the order and the EQ profiles from the eqProfiles folder. Profiles that had no
    // EqChain come back with an empty one, because an EQ index was written for them as well. The
    // global settings are absent, since the split layout does not store them.
    EXPECT_EQ(*loaded, json(R"({"rev":7,"activeProfile":"x","profileOrder":["b","My Scene","Rock/Pop","a","n"],
      "root":{"profiles":{
        "b":{"limiter":{"ceiling":-1},"schemaVersion":1,"id":"b","legacyKey":"b","name":"b",
             "EqChain":{"eqProfiles":{},"eqProfilesOrder":[]}},
        "My Scene":{"name":"Scene","schemaVersion":1,"id":"My Scene","legacyKey":"My Scene",
                    "EqChain":{"eqProfiles":{},"eqProfilesOrder":[]}},
        "Rock/Pop":{"name":"Rock","isPreset":false,"schemaVersion":1,"id":"Rock/Pop","legacyKey":"Rock/Pop",
                    "EqChain":{"eqProfiles":{},"eqProfilesOrder":[]}},
        "a":{"name":"Alpha","legacyKey":"A","isPreset":1,"noise_gate":{"threshold":-40.13},"schemaVersion":1,"id":"a",
             "EqChain":{"enable":1,"activeEqProfileId":"e1","eqProfilesOrder":["e2","e1","e3"],"eqProfiles":{
               "e1":{"name":"One","bands":[{"gain":0.71}],"schemaVersion":1,"id":"e1","legacyKey":"e1"},
               "e2":{"bands":[],"schemaVersion":1,"id":"e2","legacyKey":"e2","name":"e2"}}}}}}})"));
}

// Plants strays of several kinds: a plain file, a leftover temporary, an old profile folder, a
// link to a folder outside the store, and two entries one level deeper among the EQ profiles. The
// next write has to remove them at both levels.
TEST_F(StatePersistenceTest, SplitWritePurgesEverythingItDidNotWriteButNeverFollowsLinks) {
    auto persistence = make();
    ASSERT_TRUE(persistence->writeSplitSnapshot(json(kGoldenSnapshot)));
    const fs::path profiles = store() / "profiles";
    const fs::path outside = dir.path() / "outside";
    writeText(outside / "keep.txt", "mine");
    writeText(profiles / "notes.txt", "stray");
    writeText(profiles / ".index.json.tmp-Ab12Cd", "half");
    writeText(profiles / "old.veskProfile" / "profile.json", "{}");
    // Removing this entry must take away the link alone. A recursive delete that went through it
    // would destroy keep.txt, which lies outside the store.
    fs::create_directory_symlink(outside, profiles / "linked.veskProfile");
    writeText(profiles / "a.veskProfile" / "eqProfiles" / "gone.veskEqProfile" / "eqProfile.json", "{}");
    writeText(profiles / "a.veskProfile" / "eqProfiles" / ".hidden", "x");
    const auto before = storeTree(store());

    // One profile less (the number 5 is gone too): its folder goes as well.
    ASSERT_TRUE(persistence->writeSplitSnapshot(
        json(kGoldenSnapshot).settingAtPath(JSONValue(Object{{"a", *json(kGoldenSnapshot).valueAtPath("/root/profiles/a")},
                                                              {"b", json(R"({"limiter":{"ceiling":-1}})")}}),
                                            "/root/profiles")));
    const auto after = storeTree(store());
    // "My Scene" was a regular profile of the first write and goes because the second snapshot
    // lacks it; the other names were never part of a snapshot.
    for (const char* gone : {"profiles/notes.txt", "profiles/.index.json.tmp-Ab12Cd", "profiles/old.veskProfile",
                             "profiles/linked.veskProfile", "profiles/My Scene.veskProfile",
                             "profiles/a.veskProfile/eqProfiles/gone.veskEqProfile",
                             "profiles/a.veskProfile/eqProfiles/.hidden"}) {
        EXPECT_EQ(after.count(gone), 0u) << gone;
    }
    EXPECT_TRUE(after.count("profiles/index.json"));
    // Profile a is copied unchanged from the golden snapshot, so purging its neighbours must leave
    // the content of its EQ index as it was.
    EXPECT_EQ(after.at("profiles/a.veskProfile/eqProfiles/index.json"),
              before.at("profiles/a.veskProfile/eqProfiles/index.json"));
    EXPECT_EQ(readText(outside / "keep.txt"), "mine") << "the link's target survives";

    // An empty profile map still writes both index files and removes every profile folder.
    ASSERT_TRUE(persistence->writeSplitSnapshot(json(R"({"rev":8,"root":{"profiles":{}}})")));
    const auto empty = storeTree(store());
    // The three entries are state.json, the profiles folder and profiles/index.json.
    EXPECT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty.at("profiles/index.json"), json(R"({"schemaVersion":1,"profileOrder":[],"profiles":{}})").jsonString());
    // With no profile to fall back on, the active profile is stored as empty text instead of being
    // left out.
    EXPECT_EQ(*readJson(store() / "state.json").valueAtPath("/activeProfile"), JSONValue(""));
}

// The forms lack a usable profile map in different ways: no root, a root without profiles,
// profiles given as an array, and a top-level value that is not an object.
TEST_F(StatePersistenceTest, SnapshotsWithoutProfilesLandWholeInTheStateFile) {
    auto persistence = make();
    ASSERT_TRUE(persistence->writeSplitSnapshot(json(kGoldenSnapshot)));
    const auto profilesBefore = storeTree(store() / "profiles");
    for (const char* form : {R"({"rev":9,"x":0.333})", R"({"root":{}})", R"({"root":{"profiles":[1]}})", R"([1,2])",
                             R"("text")"}) {
        ASSERT_TRUE(persistence->writeSplitSnapshot(json(form))) << form;
        // The snapshot is stored as it is apart from rounding, so 0.333 is found as 0.33.
        EXPECT_EQ(readText(store() / "state.json"), json(form).normalizedForDisk().jsonString()) << form;
        // A snapshot without a profile map says nothing about the profiles, so it must not be
        // taken as an order to purge them.
        EXPECT_EQ(storeTree(store() / "profiles"), profilesBefore) << form;
        // Not the split layout: the next load finds nothing to restore (and keeps the profiles).
        EXPECT_FALSE(make()->load()) << form;
        // The load above may have moved the unrecognized state file and the profiles folder aside,
        // so the split layout is written anew before the next form is compared with
        // profilesBefore.
        ASSERT_TRUE(persistence->writeSplitSnapshot(json(kGoldenSnapshot)));
    }
}

// Halves that a double holds exactly go away from zero: 0.125 gives 0.13 and -0.125 gives -0.13. A
// decimal such as 1.005 is stored slightly below the half and therefore ends as 1 in the nested
// example below.
TEST(StatePersistenceValues, NormalizeForDiskRoundsToTwoDecimalsHalfAwayFromZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Besides plain rounding this covers values that must pass through unharmed: 1e300, which has
    // no fraction to round, and infinity. The sum 0.1 + 0.2 shows that binary noise disappears, as
    // 0.30000000000000004 becomes 0.3.
    const std::vector<std::pair<double, double>> cases = {
        {0.707, 0.71}, {0.125, 0.13}, {-0.125, -0.13}, {0.001, 0}, {12, 12}, {-3, -3}, {0.333, 0.33}, {2.5, 2.5},
        {-40.125, -40.13}, {1e300, 1e300}, {inf, inf}, {-0.004, -0.0}, {99.995, 100}, {0.1 + 0.2, 0.3}};
    for (const auto& [in, out] : cases) {
        const auto got = StatePersistence::normalizeForDisk(JSONValue(in)).asDouble();
        ASSERT_TRUE(got);
        // Compares exactly, without a tolerance, so the result has to be the double nearest to the
        // two-decimal number. Negative zero equals zero here, so the sign of the -0.004 case is
        // not checked.
        EXPECT_EQ(*got, out) << in;
    }
    // NaN is unequal even to itself, so it needs isnan and can't stand in the table above.
    EXPECT_TRUE(std::isnan(*StatePersistence::normalizeForDisk(JSONValue(nan)).asDouble()));
    // Recursive through objects and arrays; everything else untouched.
    EXPECT_EQ(StatePersistence::normalizeForDisk(json(R"({"a":[0.125,{"b":1.005}],"s":"0.125","t":true,"n":null})")),
              json(R"({"a":[0.13,{"b":1}],"s":"0.125","t":true,"n":null})"));
    // JSON has no notation for NaN, so it is written as null and the file stays parsable.
    EXPECT_EQ(JSONValue(Array{JSONValue(nan)}).normalizedForDisk().jsonString(), "null");
}

// Two encodings with different aims. sanitizePathComponent replaces what it does not accept with
// an underscore, so "a/b" and "a_b" end up the same; folderNameComponent escapes with percent
// codes, so different profile ids keep different folders.
TEST(StatePersistenceValues, PathComponentsKeepLettersMarksAndDigitsOfEveryScript) {
    // One underscore replaces one scalar, not one byte: the four bytes of the emoji give a single
    // "_". Empty text becomes "default", as a path component can't be empty. The literals are
    // split before "b" because a hex escape would otherwise take the b as another digit, and the
    // string with a NUL needs its length given since a C string ends there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"TarselK4", "TarselK4"}, {"shell", "shell"}, {"local-default", "local-default"}, {"my key", "my_key"},
        {"a/b", "a_b"}, {"..", "__"}, {"", "default"}, {"设备_1", "设备_1"}, {"Café", "Café"},
        {"e\xCC\x81", "e\xCC\x81"},      // a combining accent is a mark
        {"٣x", "٣x"},                    // an Arabic-Indic digit
        {"a\xF0\x9F\x8E\xA4" "b", "a_b"},  // an emoji is one scalar, one underscore
        {"a\xFF" "b", "a_b"},             // ill-formed bytes
        {std::string("a\0b", 3), "a_b"}, {"$HOME", "_HOME"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(StatePersistence::sanitizePathComponent(in), out) << in;

    EXPECT_EQ(StatePersistence::folderNameComponent("Rock/Pop"), "Rock%2FPop");
    // The percent sign is escaped too. Otherwise an id that really contains "%2F" would share a
    // folder with one that contains a slash.
    EXPECT_EQ(StatePersistence::folderNameComponent("50%"), "50%25");
    EXPECT_EQ(StatePersistence::folderNameComponent(std::string("a\0b", 3)), "a%00b");
    EXPECT_EQ(StatePersistence::folderNameComponent("My Scene"), "My Scene");
    // Dots are left alone. The folder name gets a suffix such as ".veskProfile", so an id of ".."
    // does not stand as a path component by itself there.
    EXPECT_EQ(StatePersistence::folderNameComponent(".."), "..");
}

TEST(StatePersistenceValues, DefaultLocationsFollowTheDataHome) {
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    // Afterwards the pointer serves just to tell whether the variable was set.
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const std::string saved = savedData ? savedData : "";
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Nothing is created under /data; these functions are tested for the paths they compute.
    setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(StatePersistence::defaultSupportRootURL(), fs::path("/data/VeskStudio"));
    EXPECT_EQ(StatePersistence::defaultURL("a/b", StatePersistence::defaultContainerId),
              fs::path("/data/VeskStudio/a_b/local-default/state.json"));
    // An empty container id goes through the sanitizer and gives "default", which is a different
    // folder from the "local-default" of defaultContainerId.
    EXPECT_EQ(StatePersistence::defaultURL("shell", ""), fs::path("/data/VeskStudio/shell/default/state.json"));
    setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(StatePersistence::defaultSupportRootURL(), fs::path(home) / ".local/share/VeskStudio");
    // The environment belongs to the whole process, so it is put back for later tests, and a
    // variable that was unset is removed again instead of being set to empty. The checks above are
    // EXPECTs, so a failure still reaches this step.
    if (savedData) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

// Three outcomes: a recognized split state wins even if a legacy file is present; otherwise the
// legacy file is taken; without one there is nothing to load. Independently of that, a state file
// that exists but is not recognized is set aside.
TEST_F(StatePersistenceTest, LoadDecisionTable) {
    const std::string split = R"({"storageSchemaVersion":2,"storageModel":"profile-files-v1","rev":4,"profileOrder":["a"]})";
    const std::string legacy = R"({"rev":3,"note":"no root"})";
    struct Case {
        const char* name;
        std::optional<std::string> state;  // none: no state.json
        bool withLegacy;
        const char* expect;  // "split", "legacy", "none"
        // True if state.json exists but can't be used, which is not the same as loading nothing:
        // without any state file the profile folders stay where they are.
        bool setAside;
    };
    // Both marks must match in type and value, so the text "2" fails as a version and
    // "profile-files-v2" as a model. A leading byte-order mark is tolerated. The byte C3 opens a
    // two-byte UTF-8 sequence that the quote after it can't complete, which makes that whole file
    // unusable.
    const std::vector<Case> cases = {
        {"split layout", split, true, "split", false},
        {"split layout with a byte-order mark", "\xEF\xBB\xBF" + split, true, "split", false},
        {"no state file, legacy", std::nullopt, true, "legacy", false},
        {"no state file, nothing", std::nullopt, false, "none", false},
        {"version as text", R"({"storageSchemaVersion":"2","storageModel":"profile-files-v1"})", true, "legacy", true},
        {"other model", R"({"storageSchemaVersion":2,"storageModel":"profile-files-v2"})", false, "none", true},
        {"truncated", R"({"storageSchemaVersion":2,"stor)", false, "none", true},
        {"invalid UTF-8", "{\"storageSchemaVersion\":2,\"storageModel\":\"profile-files-v1\",\"x\":\"\xC3\"}", false,
         "none", true},
        {"a fragment", "2", true, "legacy", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the tree, so files set aside in one case are not counted in the next.
        fs::remove_all(root());
        if (c.state) writeText(store() / "state.json", *c.state);
        // Written in each case, so there is a profile to load in the split cases and something to
        // lose in the others. It also makes sure that the store folder exists for the directory
        // listing below.
        writeText(store() / "profiles" / "a.veskProfile" / "profile.json", R"({"name":"A"})");
        if (c.withLegacy) writeText(root() / "state.json", legacy);

        const auto loaded = make()->load();
        const std::string expect = c.expect;
        if (expect == "split") {
            ASSERT_TRUE(loaded);
            // The state file names no active profile, so the first of the order, a, is filled in.
            // Without an EQ index and without an EqChain in its record the profile comes back
            // exactly as written.
            EXPECT_EQ(*loaded, json(R"({"rev":4,"activeProfile":"a","profileOrder":["a"],"root":{"profiles":{"a":{"name":"A"}}}})"));
        } else if (expect == "legacy") {
            ASSERT_TRUE(loaded);
            // This legacy content has no root and hence no profiles to convert, so it is handed
            // over unchanged, saved as the new state file, and the old file is removed.
            EXPECT_EQ(*loaded, json(legacy));
            EXPECT_EQ(readText(store() / "state.json"), json(legacy).jsonString());
            EXPECT_FALSE(fs::exists(root() / "state.json"));
        } else {
            EXPECT_FALSE(loaded);
        }
        // An unusable state file and its profile folders are moved aside, never purged later.
        int aside = 0;
        for (const auto& entry : fs::directory_iterator(store())) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("state.json.unreadable-")) {
                // The bytes must be the original ones, so that a damaged file can still be
                // examined or repaired by hand.
                EXPECT_EQ(readText(entry.path()), *c.state);
                ++aside;
            }
            if (name.starts_with("profiles.unreadable-")) {
                EXPECT_EQ(readText(entry.path() / "a.veskProfile" / "profile.json"), R"({"name":"A"})");
                ++aside;
            }
        }
        // Two entries: the state file and the profiles folder. Moving just the state file would
        // leave the folders to the purge of the next write.
        EXPECT_EQ(aside, c.setAside ? 2 : 0);
        if (c.setAside) { EXPECT_TRUE(logged("状态文件无法识别")); }
    }
}

// Profile a has an EQ index with an order but no matching files, profile b has entries but no
// order, and "gone" is listed without a record. None of these gaps may make the load fail.
TEST_F(StatePersistenceTest, AssemblyToleratesMissingIndexesAndEntries) {
    auto persistence = make();
    writeText(store() / "state.json",
              R"({"storageSchemaVersion":2,"storageModel":"profile-files-v1","profileOrder":["a","gone","b"]})");
    // No profile index: default record paths, in the state's order; the id without a record stays.
    writeText(store() / "profiles/a.veskProfile/profile.json", R"({"name":"A","EqChain":{"enable":1}})");
    // An EQ index with an empty order loads no EQ profile even with entries.
    writeText(store() / "profiles/a.veskProfile/eqProfiles/index.json",
              R"({"eqProfileOrder":[],"eqProfiles":{"e1":{},"e2":{}}})");
    writeText(store() / "profiles/b.veskProfile/profile.json", R"({"name":"B"})");
    // An entry without "path" reads the default place; a missing order takes the sorted entries.
    writeText(store() / "profiles/b.veskProfile/eqProfiles/index.json", R"({"eqProfiles":{"z":{},"y":{}}})");
    writeText(store() / "profiles/b.veskProfile/eqProfiles/y.veskEqProfile/eqProfile.json", R"({"g":0.5})");

    // The missing rev becomes 0 and the missing active profile the first of the order. For b the
    // order is made from the sorted entries, y then z; z has no file, so it stays in the order but
    // gets no EQ profile.
    EXPECT_EQ(*persistence->load(), json(R"({"rev":0,"activeProfile":"a","profileOrder":["a","gone","b"],"root":{"profiles":{
        "a":{"name":"A","EqChain":{"enable":1,"eqProfiles":{},"eqProfilesOrder":[]}},
        "b":{"name":"B","EqChain":{"eqProfiles":{"y":{"g":0.5}},"eqProfilesOrder":["y","z"]}}}}})"));

    // Restoring drops the id without a profile.
    vesk::agent::DeviceStateStore restored({}, {}, "");
    // load() reports the order as it stands on disk; it is the store that cuts ["a","gone","b"]
    // down to the profiles it really has.
    ASSERT_TRUE(restored.restore(*persistence->load()));
    EXPECT_EQ(restored.profileOrder(), (std::vector<std::string>{"a", "b"}));
}

// The device store has to migrate first. It replaces its profile ids and rewrites the bindings in
// shell-modes.json, and that rewritten file is what the shell store then migrates and deletes.
TEST_F(StatePersistenceTest, LegacyFilesMigrateEndToEndAndBindingsFollowTheNewIds) {
    writeText(root() / "state.json", R"({"rev":12,"activeProfile":"Streaming","profileOrder":["Default","Streaming"],
      "root":{"global":{"x":1},"profiles":{
        "Default":{"noise_gate":{"threshold":-45.555}},
        "Streaming":{"name":"直播","EqChain":{"enable":1,"eqProfiles":{"custom":{"name":"Mine","bands":[]}},
                                                "eqProfilesOrder":["custom"]}}}}})");
    writeText(root() / "shell-modes.json", R"({"rev":2,"activeProfile":"Game","extra":1,"root":{"keep":0,"profiles":{
        "Game":{"name":"Game","bindings":{"TarselK4":{"sceneProfileId":"Streaming","sceneProfileName":"直播"},
                                          "Other":{"sceneProfileId":"Unknown"}}},
        "Chat":{"name":"Chat"}}}})");

    // Passing the shell-mode path is what lets the migration reach the bindings of this device.
    auto device = make("TarselK4", root() / "shell-modes.json", "state.json");
    const auto loaded = device->load();
    ASSERT_TRUE(loaded);
    const auto order = *loaded->valueAtPath("/profileOrder")->arrayIf();
    ASSERT_EQ(order.size(), 2u);
    // The new ids are not known beforehand, so they are taken from the migrated order, which keeps
    // the sequence of the old one: Default, then Streaming.
    const std::string defaultId = *order[0].stringIf();
    const std::string streamingId = *order[1].stringIf();
    EXPECT_NE(streamingId, "Streaming");
    // The old file named "Streaming" as active, so this member has to change together with the ids
    // or it would point at nothing.
    EXPECT_EQ(*loaded->valueAtPath("/activeProfile"), JSONValue(streamingId));
    EXPECT_EQ(*loaded->valueAtPath("/rev"), JSONValue(12));
    EXPECT_FALSE(fs::exists(root() / "state.json")) << "the legacy file goes once everything is written";

    // The split layout is in place and loads back to the same profiles (rounded on disk).
    const auto files = storeTree(store());
    EXPECT_TRUE(files.count("profiles/" + defaultId + ".veskProfile/profile.json"));
    EXPECT_TRUE(files.count("profiles/" + streamingId + ".veskProfile/eqProfiles/index.json"));
    // A second instance without a shell-mode path shows that the files are enough by themselves,
    // now that the legacy file is gone.
    const auto reloaded = make()->load();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(*reloaded->valueAtPath("/profileOrder"), JSONValue(order));
    // The threshold -45.555 is rounded for the disk and comes back as -45.56.
    EXPECT_EQ(*reloaded->valueAtPath("/root/profiles/" + defaultId + "/noise_gate/threshold"), JSONValue(-45.56));
    EXPECT_EQ(*reloaded->valueAtPath("/root/profiles/" + streamingId + "/name"), JSONValue("直播"));
    EXPECT_EQ(reloaded->valueAtPath("/root/global"), std::nullopt);

    // The shell-mode file now names the new id and keeps only the four members.
    const JSONValue shellModes = readJson(root() / "shell-modes.json");
    EXPECT_EQ(*shellModes.valueAtPath("/root/profiles/Game/bindings/TarselK4"),
              json(R"({"sceneProfileId":")" + streamingId + R"(","sceneProfileName":"直播"})"));
    // This binding belongs to the device key "Other", so a migration for TarselK4 must leave its
    // id alone.
    EXPECT_EQ(*shellModes.valueAtPath("/root/profiles/Game/bindings/Other/sceneProfileId"), JSONValue("Unknown"));
    EXPECT_EQ(shellModes.valueAtPath("/extra"), std::nullopt);
    EXPECT_EQ(shellModes.valueAtPath("/root/keep"), std::nullopt);
    // The old shell-mode file had no profileOrder; it is added as an empty array.
    EXPECT_EQ(*shellModes.valueAtPath("/profileOrder"), JSONValue(Array{}));

    // The shell-mode store migrates that file in turn and removes it.
    auto shell = make("shell", std::nullopt, "shell-modes.json");
    const auto modes = shell->load();
    ASSERT_TRUE(modes);
    EXPECT_FALSE(fs::exists(root() / "shell-modes.json"));
    bool bound = false;
    // Searches the modes by their binding and not by the name "Game", so the check doesn't depend
    // on which ids the modes have after the migration.
    for (const auto& [id, mode] : *modes->valueAtPath("/root/profiles")->objectIf()) {
        if (auto scene = mode.valueAtPath("/bindings/TarselK4/sceneProfileId")) bound = *scene == JSONValue(streamingId);
    }
    EXPECT_TRUE(bound);
    EXPECT_TRUE(fs::exists(root() / "shell" / "local-default" / "state.json"));
}

// Obstacles that fail even for root: a folder where a file must go, a file where a folder must go.
TEST_F(StatePersistenceTest, FailedWritesKeepTheStateLoadableAndCompleteAndSayWhatFailed) {
    // The two snapshots differ in revision, 7 and 8, and in one threshold, so a mixture of old and
    // new files would equal neither.
    const JSONValue first = json(kGoldenSnapshot);
    const JSONValue second = first.settingAtPath(JSONValue(-50), "/root/profiles/a/noise_gate/threshold")
                                 .settingAtPath(JSONValue(8), "/rev");
    // A reloaded state is not equal to the snapshot that was saved: numbers are rounded, identity
    // members added and orders completed. Saving and loading in an undisturbed scratch folder
    // gives the form to compare with.
    const auto loadedForm = [&](const JSONValue& snapshot) {
        vesk::test::TempDir scratch("vesk-state-expected");
        StatePersistence reference(scratch / "k/c/state.json", 0.3, std::nullopt, "k", "c", "state.json");
        EXPECT_TRUE(reference.writeSplitSnapshot(snapshot));
        return *reference.load();
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> obstruct;
        const char* failedFile;
    };
    const std::vector<Case> cases = {
        {"folder at a profile record",
         [](const fs::path& s) {
             // The file is removed first so that a folder can take its place. The inner x keeps
             // that folder from being empty, so a simple remove can't clear the way either.
             fs::remove(s / "profiles/a.veskProfile/profile.json");
             fs::create_directories(s / "profiles/a.veskProfile/profile.json/x");
         },
         "a.veskProfile/profile.json"},
        {"folder at an EQ index",
         [](const fs::path& s) {
             fs::remove(s / "profiles/a.veskProfile/eqProfiles/index.json");
             fs::create_directories(s / "profiles/a.veskProfile/eqProfiles/index.json/x");
         },
         "eqProfiles/index.json"},
        {"folder at the state file",
         [](const fs::path& s) {
             // Here the profile files can still be written, but the file that ties them together
             // can't.
             fs::remove(s / "state.json");
             fs::create_directories(s / "state.json/x");
         },
         "local-default/state.json"},
        {"file at the profile folder",
         [](const fs::path& s) {
             // The profile's whole folder is replaced by a file, so its record and its EQ files
             // have no place to go.
             fs::remove_all(s / "profiles/a.veskProfile");
             writeText(s / "profiles/a.veskProfile", "in the way");
         },
         "a.veskProfile/profile.json"},
        {"file at the profiles folder",
         [](const fs::path& s) {
             // The obstacle sits at the top, so no file below profiles can be created.
             fs::remove_all(s / "profiles");
             writeText(s / "profiles", "in the way");
         },
         "profiles/index.json"},
        {"folder at the journal",
         [](const fs::path& s) { fs::create_directories(s / StatePersistence::journalFileName / "x"); },
         ".state.pending.json"},
    };
    const JSONValue firstLoaded = loadedForm(first);
    const JSONValue secondLoaded = loadedForm(second);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        auto persistence = make();
        // The first save has to succeed before the obstacle is placed; it is the complete old
        // state that a failed second save may fall back to.
        ASSERT_TRUE(persistence->writeSplitSnapshot(first));
        c.obstruct(store());
        EXPECT_FALSE(persistence->writeSplitSnapshot(second));
        EXPECT_TRUE(logged(std::string("状态落盘失败 ")) && logged(c.failedFile)) << c.failedFile;

        // The state loads whole: the new snapshot when its journal is in place (straight from the
        // journal while the obstacle still stops the files), else the old one.
        const auto loaded = make()->load();
        ASSERT_TRUE(loaded);
        // The three accepted forms are the old state, the new state read from finished files, and
        // the new state straight from the journal, which is the rounded snapshot without the
        // identity members the files add. Anything else would be a mixture.
        EXPECT_TRUE(*loaded == firstLoaded || *loaded == secondLoaded ||
                    *loaded == StatePersistence::normalizeForDisk(second))
            << loaded->jsonString();
        // The journal comes before the other files. If it can't be written, the save must stop
        // there with the old files untouched, as nothing could complete a half-finished one.
        if (std::string(c.name) == "folder at the journal") { EXPECT_EQ(*loaded, firstLoaded); }
    }
}

// The legacy file is the last complete copy until the new layout is written, so it may go only
// after a successful save.
TEST_F(StatePersistenceTest, AFailedMigrationKeepsTheLegacyFile) {
    const std::string legacy = R"({"rev":1,"root":{"profiles":{"Default":{"limiter":{"ceiling":-1}}}}})";
    writeText(root() / "state.json", legacy);
    // A plain file in place of the profiles folder blocks the split write, while the journal next
    // to it can still be written.
    writeText(store() / "profiles", "a file where the folder must go");
    auto loaded = make()->load();
    ASSERT_TRUE(loaded) << "the migrated snapshot is still handed to the store";
    EXPECT_EQ(readText(root() / "state.json"), legacy);
    EXPECT_TRUE(logged("保留"));

    // Once the obstacle is gone the next start finishes that save from its journal, with the same
    // new ids (bindings already rewritten to them stay right), instead of migrating afresh.
    fs::remove(store() / "profiles");
    const auto again = make()->load();
    ASSERT_TRUE(again);
    // Equal orders mean equal ids. A second migration from the legacy file would be free to hand
    // out others, and bindings that were already rewritten would lose their profile.
    EXPECT_EQ(*again->valueAtPath("/profileOrder"), *loaded->valueAtPath("/profileOrder"));
    EXPECT_FALSE(fs::exists(store() / StatePersistence::journalFileName));
    // One more start, now without a journal, has to read the same state from the finished files.
    EXPECT_EQ(*make()->load(), *again);
}

// The delay runs from the first change and is not restarted by later ones, so steady changes can't
// put off a save for ever.
TEST_F(StatePersistenceTest, SavesAreDebouncedFromTheFirstChangeOfABurst) {
    auto persistence = make();
    // Once the call has reached the queue the write is armed; only then does the clock move.
    const auto schedule = [&](const JSONValue& snapshot) {
        persistence->scheduleSave(snapshot);
        persistence->queue()->sync([] {});
    };
    // sync() waits until the queue has worked off what became due when the clock moved; reading
    // the file before that could miss a write in progress. No value means that there is no state
    // file yet.
    const auto revOnDisk = [&]() -> std::optional<JSONValue> {
        persistence->queue()->sync([] {});
        auto state = StatePersistence::readJSONFile(store() / "state.json");
        if (!state) return std::nullopt;
        return state->valueAtPath("/rev");
    };
    const auto snapshot = [](int rev) {
        return json(R"({"root":{"profiles":{"a":{"g":0.333}}}})").settingAtPath(JSONValue(rev), "/rev");
    };
    // Revisions 1, 2 and 3 arrive at 0, 100 and 200 ms. At 299 ms nothing is on disk; at 300 ms a
    // single write stores revision 3, the latest. Had each change restarted the delay, the write
    // would come at 500 ms.
    schedule(snapshot(1));
    clock->advance(100ms);
    schedule(snapshot(2));
    clock->advance(100ms);
    schedule(snapshot(3));
    clock->advance(99ms);
    EXPECT_EQ(revOnDisk(), std::nullopt);
    clock->advance(1ms);
    EXPECT_EQ(revOnDisk(), JSONValue(3));
    // 0.333 is stored, and loaded, as 0.33.
    EXPECT_EQ(*make()->load()->valueAtPath("/root/profiles/a/g"), JSONValue(0.33));

    // After a write the next change opens a new window of its own: revision 4 waits a full 300 ms
    // from its arrival, whatever time has passed since the last save.
    clock->advance(50ms);
    schedule(snapshot(4));
    clock->advance(299ms);
    EXPECT_EQ(revOnDisk(), JSONValue(3));
    clock->advance(1ms);
    EXPECT_EQ(revOnDisk(), JSONValue(4));

    // A flush writes at once; the armed write still runs later and writes what was pending.
    schedule(snapshot(5));
    // The flush has the same revision, 5, as the pending snapshot but another active profile,
    // which shows which of the two was written last.
    persistence->flushNow(snapshot(5).settingAtPath(JSONValue("flushed"), "/activeProfile"));
    EXPECT_EQ(*readJson(store() / "state.json").valueAtPath("/activeProfile"), JSONValue("flushed"));
    clock->advance(300ms);
    persistence->queue()->sync([] {});
    // The pending snapshot names no active profile, so the value falls back to the first profile,
    // a. An equal revision does not count as older and is therefore written.
    EXPECT_EQ(*readJson(store() / "state.json").valueAtPath("/activeProfile"), JSONValue("a"));
}

// Snapshots can reach the queue in another order than they were made in, so it is the revision and
// not the arrival that decides which one stays.
TEST_F(StatePersistenceTest, AnOlderRevisionNeverReplacesANewerOne) {
    auto persistence = make();
    // Once the call has reached the queue the write is armed; only then does the clock move.
    const auto schedule = [&](const JSONValue& snapshot) {
        persistence->scheduleSave(snapshot);
        persistence->queue()->sync([] {});
    };
    const auto snapshot = [](int rev) {
        return json(R"({"root":{"profiles":{"a":{}}}})").settingAtPath(JSONValue(rev), "/rev");
    };
    // Unlike the debounce test this expects the state file to exist, so it is called after a write
    // has fallen due.
    const auto revOnDisk = [&] {
        persistence->queue()->sync([] {});
        return *readJson(store() / "state.json").valueAtPath("/rev");
    };
    // Hooks of two threads arrive out of order within one burst.
    schedule(snapshot(6));
    // Revision 5 arrives while 6 is pending and must not take its place, though it came later.
    schedule(snapshot(5));
    clock->advance(300ms);
    EXPECT_EQ(revOnDisk(), JSONValue(6));
    // A flush at quit, then the write armed before it with an older snapshot.
    schedule(snapshot(9));
    // The flush stores 10 while 9 is still armed. When that write falls due 300 ms later, it must
    // not bring 9 back.
    persistence->flushNow(snapshot(10));
    clock->advance(300ms);
    EXPECT_EQ(revOnDisk(), JSONValue(10));
    // The same revision is written again (the flush's snapshot lacks the plug-in's preparation).
    schedule(snapshot(10).settingAtPath(JSONValue("p"), "/activeProfile"));
    clock->advance(300ms);
    persistence->queue()->sync([] {});
    EXPECT_EQ(*readJson(store() / "state.json").valueAtPath("/activeProfile"), JSONValue("p"));
}

// Writes to files refused while it lives, as by a full disk: the process's file-size limit at
// zero (the signal that would come with it ignored). Lifted at release or at the end.
class WritesRefused {
public:
    // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends the
    // process; when ignored, the write fails with an error instead. Only the soft limit changes,
    // so an unprivileged process can raise it again later.
    WritesRefused() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~WritesRefused() { release(); }
    // May be called by a helper thread and again by the destructor. The exchange lets the first
    // call through and turns later ones into no-ops. The limit is lifted before the old signal
    // handling returns, the reverse of the constructor.
    void release() {
        if (released_.exchange(true)) return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    // Holds the handler that std::signal returned, so that release() restores what was there
    // before and not simply the default.
    void (*previous_)(int) = nullptr;
    // Atomic because release() can run on another thread than the one that destroys the object.
    std::atomic<bool> released_{false};
};

TEST_F(StatePersistenceTest, AWriteThatFailsIsTriedAgainAndAFlushSaysWhenItNeverSucceeded) {
    auto persistence = make();
    const auto snapshot = [](int rev) {
        return json(R"({"root":{"profiles":{"a":{}}}})").settingAtPath(JSONValue(rev), "/rev");
    };
    const auto revOnDisk = [&]() -> std::optional<JSONValue> {
        persistence->queue()->sync([] {});
        auto state = StatePersistence::readJSONFile(store() / "state.json");
        if (!state) return std::nullopt;
        return state->valueAtPath("/rev");
    };

    // A debounced write falls due while files cannot be written: tried again a second later.
    {
        // The limit covers the whole process, so the block is kept short. The second sync() makes
        // sure that the due write has run and failed before the limit is lifted at the closing
        // brace.
        WritesRefused refused;
        persistence->scheduleSave(snapshot(1));
        persistence->queue()->sync([] {});
        clock->advance(300ms);
        persistence->queue()->sync([] {});
    }
    EXPECT_EQ(revOnDisk(), std::nullopt);
    EXPECT_TRUE(logged("state save failed; retrying in 1000 ms"));
    // The retry falls due 1000 ms after the failure. This newer change joins it instead of
    // starting a 300 ms delay of its own: nothing is on disk after 999 ms, and revision 2 appears
    // at 1000 ms.
    persistence->scheduleSave(snapshot(2));  // the retry writes the latest
    clock->advance(999ms);
    EXPECT_EQ(revOnDisk(), std::nullopt);
    clock->advance(1ms);
    EXPECT_EQ(revOnDisk(), JSONValue(2));

    // A flush at quit waits a while for writes to work again.
    {
        WritesRefused refused;
        // flushNow blocks this thread, so another one has to lift the limit. The wait is in real
        // time, as nobody moves the manual clock meanwhile.
        std::thread giveBack([&] {
            std::this_thread::sleep_for(500ms);
            refused.release();
        });
        EXPECT_TRUE(persistence->flushNow(snapshot(3)));
        // The thread uses refused by reference, so it must be finished before the block ends and
        // destroys it.
        giveBack.join();
    }
    EXPECT_EQ(revOnDisk(), JSONValue(3));
    // Has to stand before the next block, which brings about this very message.
    EXPECT_FALSE(logged("NOT saved"));
    {
        WritesRefused refused;
        // The limit is not lifted this time, so the flush gives up after its wait and returns
        // false; revision 3 stays on disk.
        EXPECT_FALSE(persistence->flushNow(snapshot(4)));
    }
    EXPECT_EQ(revOnDisk(), JSONValue(3));
    EXPECT_TRUE(logged("state NOT saved"));
}

TEST_F(StatePersistenceTest, ConcurrentHooksLeaveTheNewestRevisionOnDisk) {
    auto persistence = make();
    auto storeObject = std::make_shared<vesk::agent::DeviceStateStore>(
        vesk::agent::DeviceStateStore::Profiles{{"a", json(R"({"v":0})")}}, std::vector<std::string>{"a"}, "a");
    int prepared = 0;
    std::mutex preparedMutex;
    // The hook lives inside the store it reads from. A strong reference back would keep the store
    // alive for ever, which is why the hook takes a weak one.
    storeObject->setOnMutated(StatePersistence::makeMutationHook(
        persistence, storeObject, [&](const JSONValue& snapshot) {
            std::lock_guard<std::mutex> lock(preparedMutex);
            ++prepared;
            return snapshot.settingAtPath(JSONValue(true), "/root/profiles/a/prepared");
        }));
    std::vector<std::thread> threads;
    // Four threads with 50 changes each raise the revision from 0 to 200. Each thread writes its
    // own member t0 to t3, so the last value of each is known although the threads interleave: 49
    // * 0.125 = 6.125, stored as 6.13.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) storeObject->set("/profiles/a/t" + std::to_string(t), JSONValue(i * 0.125));
        });
    }
    for (auto& thread : threads) thread.join();
    // Every hook has queued its snapshot; let the armed write fall due.
    persistence->queue()->sync([] {});
    // One second is well past the 300 ms delay, whichever change armed the write.
    clock->advance(1s);
    persistence->queue()->sync([] {});
    const auto loaded = make()->load();
    ASSERT_TRUE(loaded);
    // Revision 200 must win even if the hook that carried it did not queue its snapshot last.
    EXPECT_EQ(*loaded->valueAtPath("/rev"), JSONValue(200));
    EXPECT_EQ(*loaded->valueAtPath("/root/profiles/a/prepared"), JSONValue(true));
    for (int t = 0; t < 4; ++t) EXPECT_EQ(*loaded->valueAtPath("/root/profiles/a/t" + std::to_string(t)), JSONValue(6.13));
    // The callback ran once for each change, not once for each write. By now the threads have been
    // joined and the queue drained, so the counter is read without the mutex.
    EXPECT_EQ(prepared, 200);

    // The hook holds its store weakly: once the store is gone it does nothing.
    auto hook = StatePersistence::makeMutationHook(persistence, std::weak_ptr<vesk::agent::DeviceStateStore>(storeObject));
    // Drops the test's own reference, so the weak pointer in the hook can no longer be locked. The
    // call that follows passes simply by returning.
    storeObject.reset();
    hook();
}

// The journal holds a complete snapshot, so the next load can carry out the whole save again,
// however far the interrupted one had come.
TEST_F(StatePersistenceTest, AnInterruptedSaveIsFinishedByTheNextLoad) {
    auto persistence = make();
    ASSERT_TRUE(persistence->writeSplitSnapshot(vesk::test::crashSnapshot(3)));
    // What a save killed right after its journal leaves: the journal, stray temporaries, old files.
    writeText(store() / StatePersistence::journalFileName, vesk::test::crashSnapshot(4).jsonString());
    // Half-written temporaries may lie in the profile folders as well as beside state.json;
    // neither may be read as data, and both have to be gone after the load.
    writeText(store() / "profiles" / "p1.veskProfile" / ".profile.json.tmp-XyZ123", "{\"half");
    writeText(store() / ".state.json.tmp-Qw1234", "{");

    const auto loaded = make()->load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded->valueAtPath("/rev"), JSONValue(4));
    EXPECT_FALSE(fs::exists(store() / StatePersistence::journalFileName));
    EXPECT_FALSE(fs::exists(store() / ".state.json.tmp-Qw1234"));
    EXPECT_FALSE(fs::exists(store() / "profiles" / "p1.veskProfile" / ".profile.json.tmp-XyZ123"));
    // Shows that the load brought the files themselves up to revision 4 and did not just return
    // the journal's content. Since the journal is now deleted, a state file still at revision 3
    // would lose the save.
    EXPECT_EQ(*readJson(store() / "state.json").valueAtPath("/rev"), JSONValue(4));
}

}  // namespace
