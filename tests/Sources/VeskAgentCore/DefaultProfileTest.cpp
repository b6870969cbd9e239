/*
 * Checks the default profile data and the functions that flatten profiles into engine settings,
 * read seeds, repair snapshots and carry older layouts into the current one. Many tests feed small
 * JSON texts through a function and compare whole JSON values, so a member added or lost fails
 * just as a wrong one does. New ids are random, so profiles are recognised by the legacy key
 * stored in them, and ids are checked by form or through a returned map. The legacy snapshot test
 * chains the steps in their working order: migrate, normalise, then restore into a store.
 */
#include "DefaultProfile.h"
#include "DeviceStateStore.h"

#include "TestPaths.h"

#include "JSONTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>

namespace DP = vesk::agent::DefaultProfile;
using vesk::test::Array;
using vesk::test::JSONValue;
using vesk::test::Object;
using vesk::test::json;

namespace {

// Accepts the 36 character form 8-4-4-4-12 with upper case hex digits only. The dashes sit at 8,
// 13, 18 and 23; index 14 opens the third group and holds the version digit 4, and index 19 opens
// the fourth and holds the variant, one of 8, 9, A or B. Lower case hex is refused.
bool isGeneratedId(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string("89AB").find(id[19]) != std::string::npos;
}

std::string str(const JSONValue& value, std::string_view path) {
    return value.valueAtPath(path).value_or(JSONValue()).asString().value_or("<none>");
}

// The leaves the engine expects for the default profile under the id X.
std::vector<std::pair<std::string, std::string>> expectedDefaultLeaves() {
    // If the file cannot be opened the list stays empty, and the comparison with the real leaves
    // fails.
    std::ifstream in(vesk::test::sourceDir() / "tests/Sources/VeskAgentCore/fixtures/default-profile-leaves.txt");
    std::vector<std::pair<std::string, std::string>> leaves;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Only the first space divides path from value, so a value may contain spaces itself but a
        // path may not.
        const auto space = line.find(' ');
        leaves.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    // Sorted because the order of lines in the fixture carries no meaning; the caller sorts the
    // actual leaves the same way before comparing.
    std::sort(leaves.begin(), leaves.end());
    return leaves;
}

}  // namespace

TEST(DefaultProfileSeed, HoldsTheElevenModulesWithTheirDefaults) {
    const JSONValue seed = DP::seed();
    // Two calls must give equal values, so the seed may contain nothing random, such as a
    // generated id.
    EXPECT_EQ(seed, DP::seed());
    std::set<std::string> keys;
    for (const auto& [key, module] : *seed.objectIf()) {
        keys.insert(key);
        EXPECT_TRUE(DP::isApoModule(key)) << key;
        EXPECT_TRUE(module.objectIf()) << key;
    }
    // Together with the loop this checks both directions: no key outside the module list, and no
    // listed module left out.
    EXPECT_EQ(keys, std::set<std::string>(DP::apoModules.begin(), DP::apoModules.end()));

    std::set<std::string> enabled;
    for (const auto& key : keys) {
        // The flag must be the number 1 to count as enabled. A module with 0 or without the member
        // stays out of the set, so the comparison below also proves that the remaining modules are
        // off.
        if (seed.valueAtPath("/" + key + "/enable") == JSONValue(1)) enabled.insert(key);
    }
    EXPECT_EQ(enabled, (std::set<std::string>{"APO", "Rnnoise", "EqChain", "noise_gate", "compressor", "limiter"}));

    std::vector<DP::Leaf> leaves;
    DP::flatten(seed, "", leaves);
    // A fixed total catches a parameter added to or dropped from the seed, which the checks on
    // single leaves would not notice.
    EXPECT_EQ(leaves.size(), 121u);
    for (const auto& leaf : leaves) {
        if (leaf.path == "/EqChain/activeEqProfileId") {
            EXPECT_EQ(leaf.value, JSONValue("preset-bass"));
        } else {
            // Apart from the active EQ profile id, each leaf is a number. The flags are therefore
            // 1 and 0 rather than booleans, and the seed carries no EQ bands, whose "type" would
            // be a string leaf.
            EXPECT_EQ(leaf.value.type(), JSONValue::Type::number) << leaf.path;
        }
    }
}

// The width of a band goes by a different key for each kind of filter: the shelves use "s" and the
// peaking bands use "q". The table names the key, so a band with the wrong one fails even if its
// number is right.
TEST(DefaultProfileSeed, DefaultEqBands) {
    const struct {
        const char* type;
        double freq, order;
        const char* widthKey;
        double width;
    } expected[] = {
        {"low_shelf", 100, 4, "s", 0.707}, {"peaking", 350, 2, "q", 1.0},   {"peaking", 650, 2, "q", 1.0},
        {"peaking", 2100, 2, "q", 1.0},    {"peaking", 5100, 2, "q", 0.707}, {"peaking", 7800, 2, "q", 0.707},
        {"high_shelf", 11000, 2, "s", 2.0},
    };
    const JSONValue bands = DP::defEqBands();
    ASSERT_EQ(bands.arrayIf()->size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        const auto& e = expected[i];
        // Whole objects are compared, so a band may hold no further members. Each band starts
        // disabled with a gain of 0.
        EXPECT_EQ((*bands.arrayIf())[i], JSONValue(Object{{"enable", 0}, {"gainDb", 0}, {"type", e.type},
                                                          {"freq", e.freq}, {"order", e.order}, {e.widthKey, e.width}}))
            << i;
    }
}

TEST(DefaultProfileLeaves, DefaultProfileGivesExactlyTheLeavesTheEngineExpects) {
    const auto leaves = DP::apoLeaves(DP::seed(), "X");
    std::vector<std::pair<std::string, std::string>> actual;
    // The value is turned into JSON text here because comparing JSON values could hide a
    // difference in how a number is printed.
    for (const auto& leaf : leaves) actual.emplace_back(leaf.path, leaf.value.jsonString());
    std::sort(actual.begin(), actual.end());
    // Values compared as text: flags must print as 1 and 0, never 1.0.
    EXPECT_EQ(actual, expectedDefaultLeaves());
}

TEST(DefaultProfileLeaves, TheEngineRebuildsEveryStageFromTheLeaves) {
    // As the agent sends them: one "setBatch" text; the engine strips "/profiles/<id>/" and writes
    // each value by JSON pointer into its parameter tree.
    Array changes;
    for (const auto& leaf : DP::apoLeaves(DP::seed(), "X")) {
        changes.emplace_back(Object{{"path", leaf.path}, {"value", leaf.value}});
    }
    // Going through text matters: the parser on the other side decides between integer and
    // floating point from the way each number is printed.
    const std::string wire = JSONValue(Object{{"changes", std::move(changes)}}).jsonString();
    nlohmann::json tree = nlohmann::json::object();
    const nlohmann::json request = nlohmann::json::parse(wire);
    for (const auto& change : request["changes"]) {
        // Cutting off "/profiles/X" without its trailing slash leaves a path such as
        // "/APO/enable", which is a valid JSON pointer; a pointer that is not empty must start
        // with a slash.
        const std::string path = change["path"].get<std::string>().substr(std::string("/profiles/X").size());
        // Missing parent nodes are created on the way, so the leaves can arrive in any order and
        // no module has to be prepared first.
        tree[nlohmann::json::json_pointer(path)] = change["value"];
    }
    for (const auto& key : DP::apoModules) {
        const auto module = DP::seed().valueAtPath(std::string(key));
        ASSERT_TRUE(module);
        EXPECT_EQ(JSONValue::from(tree[std::string(key)]), *module) << key;
        // Flags reach the engine as integers, which its flag readers require.
        EXPECT_TRUE(tree[std::string(key)]["enable"].is_number_integer()) << key;
    }
}

// Members outside the modules, such as "name" and "id", give no leaves, and neither do empty
// arrays and objects. A null counts as a scalar, even in place of a whole module. Array positions
// become path segments: in {"a":[[1,[true]]]} the value true lies at a/0/1/0. A profile that is
// not an object gives an empty list.
TEST(DefaultProfileLeaves, FlattenEveryScalarOfModuleMembersOnly) {
    const struct {
        const char* profile;
        std::vector<DP::Leaf> leaves;
    } cases[] = {
        {R"({"APO":{"enable":1},"name":"n","schemaVersion":1,"id":"P","isPreset":true})",
         {{"/profiles/P/APO/enable", JSONValue(1)}}},
        {R"({"limiter":[]})", {}},
        {R"({"limiter":{}})", {}},
        {R"({"de_esser":null})", {{"/profiles/P/de_esser", JSONValue()}}},
        {R"({"EqChain":{"eqProfiles":{"E":{"name":"e","bands":[{"freq":100,"type":"peaking"}]}}}})",
         {{"/profiles/P/EqChain/eqProfiles/E/bands/0/freq", JSONValue(100)},
          {"/profiles/P/EqChain/eqProfiles/E/bands/0/type", JSONValue("peaking")},
          {"/profiles/P/EqChain/eqProfiles/E/name", JSONValue("e")}}},
        {R"({"compressor":{"a":[[1,[true]]]}})",
         {{"/profiles/P/compressor/a/0/0", JSONValue(1)}, {"/profiles/P/compressor/a/0/1/0", JSONValue(true)}}},
        {"[1,2]", {}},
        {"7", {}},
    };
    // The lists are compared unsorted, so order counts too: keys come sorted at each level, which
    // puts "bands" before "name" although the input has them the other way round.
    for (const auto& c : cases) EXPECT_EQ(DP::apoLeaves(json(c.profile), "P"), c.leaves) << c.profile;
}

TEST(DefaultProfileSeedReaders, ParseSeedRekeysProfilesOrRefusesSeedsWithoutProfiles) {
    // Refused are seeds that are no object, and those whose "profiles" is missing, empty or not an
    // object.
    for (const char* refused : {"null", "[]", "5", "{}", R"({"profiles":{}})", R"({"profiles":[{"a":1}]})",
                                R"({"profiles":"A"})"}) {
        EXPECT_FALSE(DP::parseSeed(json(refused))) << refused;
    }

    // The active profile "B" does not exist, so the only profile there is must become the active
    // one.
    const JSONValue seed = json(R"({"profiles":{"A":{"APO":{"enable":1}}},"activeProfile":"B"})");
    const auto first = DP::parseSeed(seed);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->profiles.size(), 1u);
    const auto& [id, profile] = *first->profiles.begin();
    EXPECT_TRUE(isGeneratedId(id)) << id;
    EXPECT_EQ(first->activeProfile, id);
    EXPECT_EQ(first->order, std::vector<std::string>{id});
    // The old key survives as "legacyKey" and also serves as the name, since this profile brings
    // none of its own.
    EXPECT_EQ(str(profile, "legacyKey"), "A");
    EXPECT_EQ(str(profile, "name"), "A");
    EXPECT_EQ(str(profile, "id"), id);
    EXPECT_EQ(profile.valueAtPath("schemaVersion"), JSONValue(1));
    EXPECT_EQ(profile.valueAtPath("APO/enable"), JSONValue(1));

    const auto second = DP::parseSeed(seed);
    EXPECT_NE(second->profiles.begin()->first, id) << "every call generates new ids";

    // The given order first (unknown and repeated ids dropped), then the rest sorted.
    const auto ordered = DP::parseSeed(
        json(R"({"profiles":{"a":{},"b":{},"c":{}},"profileOrder":["c",1,"x","c"],"activeProfile":""})"));
    ASSERT_TRUE(ordered);
    std::vector<std::string> legacy;
    // The new ids are translated back to the old keys, as the ids themselves cannot be predicted.
    // In the given order the number 1 and the unknown "x" are skipped and the second "c" is
    // dropped; "a" and "b" then follow.
    for (const auto& newId : ordered->order) legacy.push_back(str(ordered->profiles.at(newId), "legacyKey"));
    EXPECT_EQ(legacy, (std::vector<std::string>{"c", "a", "b"}));
    // An empty active id counts as unknown, so the first profile in the finished order is taken,
    // here the one from "c".
    EXPECT_EQ(ordered->activeProfile, ordered->order.front());
}

TEST(DefaultProfileSeedReaders, ParseShellSeedAlwaysYieldsAMode) {
    const auto none = DP::parseShellSeed(std::nullopt);
    ASSERT_EQ(none.profiles.size(), 1u);
    const auto& mode = none.profiles.begin()->second;
    EXPECT_EQ(none.order, std::vector<std::string>{none.profiles.begin()->first});
    EXPECT_EQ(none.activeProfile, none.order.front());
    EXPECT_TRUE(isGeneratedId(none.activeProfile));
    // The full object is spelled out, so the fallback mode can have no members beyond these five,
    // and its "id" must agree with the key it is stored under.
    EXPECT_EQ(mode, JSONValue(Object{{"name", "My Profile"}, {"bindings", Object{}}, {"schemaVersion", 1},
                                     {"id", none.activeProfile}, {"legacyKey", "mode_default"}}));

    const auto seeded = DP::parseShellSeed(json(R"({
        "profiles": {"m1": {"name": "Game", "bindings": {"dev": "P1"}, "legacyKey": "old"}, "k": 3},
        "profileOrder": ["k", "m1"], "activeProfile": "missing"})"));
    std::vector<std::string> legacy;
    for (const auto& id : seeded.order) legacy.push_back(str(seeded.profiles.at(id), "legacyKey"));
    // The active mode "missing" is not among the profiles, so it is created and put in front of
    // the given order. The mode "m1" shows its map key although it came with the legacy key "old":
    // here the key wins, while migrateProfile keeps a legacy key that is present.
    EXPECT_EQ(legacy, (std::vector<std::string>{"missing", "k", "m1"}));
    EXPECT_EQ(str(seeded.profiles.at(seeded.activeProfile), "legacyKey"), "missing");
    EXPECT_EQ(str(seeded.profiles.at(seeded.activeProfile), "name"), "My Profile");
    // The mode "k" was the number 3 and not an object. It is kept, with its key as the name and
    // empty bindings.
    EXPECT_EQ(seeded.profiles.at(seeded.order[1]).valueAtPath("name"), JSONValue("k"));
    EXPECT_EQ(seeded.profiles.at(seeded.order[1]).valueAtPath("bindings"), JSONValue(Object{}));
    EXPECT_EQ(seeded.profiles.at(seeded.order[2]).valueAtPath("bindings/dev"), JSONValue("P1"));
    EXPECT_EQ(str(seeded.profiles.at(seeded.order[2]), "name"), "Game");

    // An empty object counts as no seed; a listed active mode keeps its place.
    EXPECT_EQ(DP::parseShellSeed(json("{}")).profiles.size(), 1u);
    const auto kept = DP::parseShellSeed(json(R"({"profiles":{"a":{},"b":{}},"profileOrder":["b","a"],"activeProfile":"a"})"));
    EXPECT_EQ(str(kept.profiles.at(kept.order[0]), "legacyKey"), "b");
    EXPECT_EQ(str(kept.profiles.at(kept.activeProfile), "legacyKey"), "a");
}

// The choice goes in steps. An active id that is a non-empty string stays, even if no such EQ
// profile exists. Otherwise the first entry of the order is used if it is not empty, again without
// a look at the profiles: ["z","b"] gives "z". If that entry is empty, later ones are not tried:
// ["","z"] falls through to the smallest profile key, "a". With no profiles either, the built-in
// preset id is used.
TEST(DefaultProfileNormalise, GivesEveryEqualiserAnActiveEqProfile) {
    const struct {
        const char* eqChain;
        const char* expectedActive;  // null: EqChain unchanged
    } cases[] = {
        {R"({})", "preset-bass"},
        {R"({"activeEqProfileId":""})", "preset-bass"},
        {R"({"activeEqProfileId":5,"eqProfiles":{"b":{},"a":{}}})", "a"},
        {R"({"eqProfilesOrder":["","z"],"eqProfiles":{"b":{},"a":{}}})", "a"},
        {R"({"eqProfilesOrder":["z","b"],"eqProfiles":{"b":{},"a":{}}})", "z"},
        {R"({"eqProfilesOrder":[],"eqProfiles":{}})", "preset-bass"},
        {R"({"activeEqProfileId":"nowhere","eqProfiles":{"a":{}}})", nullptr},
    };
    for (const auto& c : cases) {
        const JSONValue eq = json(c.eqChain);
        const JSONValue snapshot(Object{{"rev", 3}, {"root", Object{{"profiles", Object{{"P", Object{{"EqChain", eq}}}}}}}});
        const JSONValue normalised = DP::normalizeSnapshot(snapshot);
        // The expected value is the input with one member set, so the test also shows that "rev"
        // and the rest of the profile are left as they were.
        const JSONValue expected =
            c.expectedActive ? snapshot.settingAtPath(JSONValue(c.expectedActive), "/root/profiles/P/EqChain/activeEqProfileId")
                             : snapshot;
        EXPECT_EQ(normalised, expected) << c.eqChain;
    }
    // Snapshots without a usable EqChain object come back unchanged, and the repair does not
    // create the missing parts on the way.
    for (const char* untouched : {R"({"rev":1})", R"({"root":{"profiles":[1]}})", R"({"root":{"profiles":{"P":{"APO":{}}}}})",
                                  R"({"root":{"profiles":{"P":7,"Q":{"EqChain":[]}}}})", "[]"}) {
        EXPECT_EQ(DP::normalizeSnapshot(json(untouched)), json(untouched)) << untouched;
    }
}

TEST(DefaultProfileNormalise, ProfilesAreAddressedByKeyWhateverTheirId) {
    // A slash in an id, or an empty id, must not send the repair to some other node.
    const JSONValue snapshot = json(R"({"root":{"profiles":{
        "a/b": {"EqChain": {}},
        "": {"EqChain": {"eqProfiles": {"e": {}}}},
        "a": {"name": "untouched"}}}})");
    const JSONValue normalised = DP::normalizeSnapshot(snapshot);
    const auto profiles = normalised.valueAtPath("/root/profiles")->asObject();
    ASSERT_TRUE(profiles);
    EXPECT_EQ(profiles->size(), 3u);
    // If the key were pasted into a path, "a/b" would be read as a member "b" of profile "a". That
    // is why "a" is in the input and must come out untouched.
    EXPECT_EQ(profiles->at("a/b"), json(R"({"EqChain":{"activeEqProfileId":"preset-bass"}})"));
    EXPECT_EQ(profiles->at(""), json(R"({"EqChain":{"eqProfiles":{"e":{}},"activeEqProfileId":"e"}})"));
    EXPECT_EQ(profiles->at("a"), json(R"({"name":"untouched"})"));
    // The empty key is the other trap: with its segment lost, the repair would land directly under
    // "profiles" as a stray "EqChain".
    EXPECT_EQ(normalised.valueAtPath("/root/profiles/EqChain"), std::nullopt);
}

TEST(DefaultProfileMigrate, ProfilesGetNewIdsInACompleteOrder) {
    const DP::Profiles profiles = {{"a", json(R"({"name":"A"})")}, {"b", json(R"({"legacyKey":"kept"})")}};
    // The unknown "x" and the repeated "b" drop out of the order and the unlisted "a" is appended,
    // giving b, a. The active id "x" matches nothing, so the first of the new order becomes
    // active.
    const auto migrated = DP::migrateProfiles(profiles, {"b", "x", "b"}, "x");
    ASSERT_EQ(migrated.order.size(), 2u);
    EXPECT_EQ(migrated.order[0], migrated.profileIdMap.at("b"));
    EXPECT_EQ(migrated.order[1], migrated.profileIdMap.at("a"));
    EXPECT_EQ(migrated.activeProfile, migrated.profileIdMap.at("b"));
    const auto& b = migrated.profiles.at(migrated.order[0]);
    EXPECT_EQ(str(b, "legacyKey"), "kept");
    // The name comes from the map key "b", not from the legacy key "kept" that the profile already
    // had.
    EXPECT_EQ(str(b, "name"), "b");
    EXPECT_EQ(str(b, "id"), migrated.order[0]);
    const auto& a = migrated.profiles.at(migrated.order[1]);
    EXPECT_EQ(str(a, "legacyKey"), "a");
    EXPECT_EQ(str(a, "name"), "A");

    // With no profiles there is nothing to fall back on, so the active id ends up empty rather
    // than pointing at a profile that does not exist.
    const auto empty = DP::migrateProfiles({}, {"x"}, "x");
    EXPECT_TRUE(empty.profiles.empty());
    EXPECT_EQ(empty.activeProfile, "");

    // Present identity members other than "schemaVersion" and "id" stay, of whatever kind.
    const JSONValue p = DP::migrateProfile(json(R"({"schemaVersion":9,"id":"old","legacyKey":1,"name":null})"), "L", "N");
    // "L" is the old key and "N" the new id. Presence decides, not type: the number 1 and the null
    // stay, while the version and the id are overwritten.
    EXPECT_EQ(p, json(R"({"schemaVersion":1,"id":"N","legacyKey":1,"name":null})"));
    // Values that are not objects cannot take identity members and pass through as they are.
    EXPECT_EQ(DP::migrateProfile(JSONValue(3), "L", "N"), JSONValue(3));
    EXPECT_EQ(DP::migrateEqProfile(JSONValue("x"), "L", "N"), JSONValue("x"));
    EXPECT_EQ(DP::migrateEqProfile(json(R"({"bands":[]})"), "L", "N"),
              json(R"({"bands":[],"schemaVersion":1,"id":"N","legacyKey":"L","name":"L"})"));
}

// Unlike the profile order, an EQ order that is given is only translated: unknown ids go, but
// repeats stay and unlisted profiles are not added, so ["y","y","q"] becomes y, y. Without an
// order, the sorted keys form one. The active id follows its profile to the new id, or else falls
// back to the first of the order, and to the fixed preset id if the order is empty.
TEST(DefaultProfileMigrate, EqProfilesAreRekeyedAndTheActiveOneFollows) {
    const struct {
        const char* eqChain;
        std::vector<std::string> orderLegacy;  // legacy ids behind the new "eqProfilesOrder"
        const char* activeLegacy;              // legacy id behind the new active id, or a fixed text
        std::size_t profiles;
    } cases[] = {
        {R"({"eqProfiles":{"x":{},"y":{}},"eqProfilesOrder":["y"],"activeEqProfileId":"x"})", {"y"}, "x", 2},
        {R"({"eqProfiles":{"x":{},"y":{}},"eqProfilesOrder":["y","y","q"]})", {"y", "y"}, "y", 2},
        {R"({"eqProfiles":{"x":{},"y":{}}})", {"x", "y"}, "x", 2},
        {R"({"eqProfiles":{"x":{}},"activeEqProfileId":"gone","eqProfilesOrder":["x"]})", {"x"}, "x", 1},
        {R"({"eqProfiles":{"x":{}},"activeEqProfileId":"gone","eqProfilesOrder":[]})", {}, "=preset-bass", 1},
        {R"({"enable":1})", {}, "=preset-bass", 0},
        {R"({"eqProfiles":[1],"eqProfilesOrder":"x","activeEqProfileId":"x"})", {}, "=preset-bass", 0},
    };
    for (const auto& c : cases) {
        const JSONValue profile(Object{{"EqChain", json(c.eqChain)}, {"name", "n"}});
        const JSONValue migrated = DP::migrateProfile(profile, "L", "N");
        // The member must exist as an object even when the input had none or held an array there.
        const auto eqProfiles = migrated.valueAtPath("/EqChain/eqProfiles")->asObject();
        ASSERT_TRUE(eqProfiles) << c.eqChain;
        EXPECT_EQ(eqProfiles->size(), c.profiles) << c.eqChain;
        // Maps each new id back to the old key, so that the random ids can be compared with the
        // table.
        std::map<std::string, std::string> legacyOf;
        for (const auto& [id, eq] : *eqProfiles) {
            EXPECT_TRUE(isGeneratedId(id));
            EXPECT_EQ(str(eq, "id"), id);
            legacyOf[id] = str(eq, "legacyKey");
        }
        std::vector<std::string> orderLegacy;
        for (const auto& element : *migrated.valueAtPath("/EqChain/eqProfilesOrder")->arrayIf()) {
            orderLegacy.push_back(legacyOf.at(*element.stringIf()));
        }
        EXPECT_EQ(orderLegacy, c.orderLegacy) << c.eqChain;
        const std::string active = str(migrated, "/EqChain/activeEqProfileId");
        // A leading "=" marks a literal id and is skipped in the comparison; other entries are old
        // keys to be looked up through legacyOf.
        if (c.activeLegacy[0] == '=') {
            EXPECT_EQ(active, c.activeLegacy + 1) << c.eqChain;
        } else {
            EXPECT_EQ(legacyOf[active], c.activeLegacy) << c.eqChain;
        }
    }
}

TEST(DefaultProfileMigrate, LegacySnapshotsBecomeTheCurrentForm) {
    // A single-file state of the older layout: profiles keyed by name, EQ profiles keyed by
    // preset name, interface settings beside them.
    const JSONValue legacy = json(R"({
        "rev": 57,
        "activeProfile": "Streaming",
        "profileOrder": ["Default", "Streaming"],
        "root": {
            "global": {"language": "zh", "logLevel": 3},
            "profiles": {
                "Default": {"APO": {"enable": 1}, "EqChain": {"enable": 1}},
                "Streaming": {"name": "直播", "EqChain": {"enable": 1, "activeEqProfileId": "custom",
                    "eqProfiles": {"preset-bass": {"bands": []}, "custom": {"name": "Mine", "bands": []}},
                    "eqProfilesOrder": ["preset-bass", "custom"]}},
                "Podcast": {"Rnnoise": {"enable": 0}}}}})");
    const auto migrated = DP::migrateLegacySnapshot(legacy);
    ASSERT_TRUE(migrated);
    const JSONValue& s = migrated->snapshot;
    EXPECT_EQ(s.valueAtPath("/rev"), JSONValue(57));
    EXPECT_EQ(s.valueAtPath("/root/global"), std::nullopt);
    // Only "profiles" remains under the root; the interface settings are not carried over.
    EXPECT_EQ(s.valueAtPath("/root")->objectIf()->size(), 1u);
    const auto& ids = migrated->profileIdMap;
    ASSERT_EQ(ids.size(), 3u);
    // "Podcast" was missing from the old order and is appended, so each profile has a place in the
    // new one.
    EXPECT_EQ(s.valueAtPath("/profileOrder"),
              JSONValue(Array{ids.at("Default"), ids.at("Streaming"), ids.at("Podcast")}));
    EXPECT_EQ(s.valueAtPath("/activeProfile"), JSONValue(ids.at("Streaming")));
    // Joining the id into a path works here because generated ids contain no slash.
    const JSONValue streaming = *s.valueAtPath("/root/profiles/" + ids.at("Streaming"));
    EXPECT_EQ(str(streaming, "name"), "直播");
    EXPECT_EQ(str(streaming, "legacyKey"), "Streaming");
    // The active id was the old key "custom". Following the new id to the name "Mine" proves that
    // the reference and the profile were renamed together.
    const std::string activeEq = str(streaming, "/EqChain/activeEqProfileId");
    EXPECT_EQ(str(streaming, "/EqChain/eqProfiles/" + activeEq + "/name"), "Mine");
    // Normalisation, as persistence applies it after migration: the default profile's EQ gets one.
    const JSONValue normalised = DP::normalizeSnapshot(s);
    EXPECT_EQ(str(normalised, "/root/profiles/" + ids.at("Default") + "/EqChain/activeEqProfileId"), "preset-bass");

    // The migrated snapshot restores into a store as it stands.
    vesk::agent::DeviceStateStore store({}, {}, "");
    EXPECT_TRUE(store.restore(normalised));
    EXPECT_EQ(store.rev(), 57);
    EXPECT_EQ(store.activeProfile(), ids.at("Streaming"));

    // "rev" is carried unchanged, whatever it is; absent it becomes 0.
    EXPECT_EQ(DP::migrateLegacySnapshot(json(R"({"rev":"x","root":{"profiles":{"a":{}}}})"))->snapshot.valueAtPath("/rev"),
              JSONValue("x"));
    EXPECT_EQ(DP::migrateLegacySnapshot(json(R"({"root":{"profiles":{"a":{}}}})"))->snapshot.valueAtPath("/rev"),
              JSONValue(0));
    for (const char* none : {"{}", "[]", R"({"root":{}})", R"({"root":{"profiles":{}}})", R"({"root":{"global":{}}})",
                             R"({"root":{"profiles":[]}})"}) {
        EXPECT_FALSE(DP::migrateLegacySnapshot(json(none))) << none;
    }
}

// Besides the form, the set checks that 1000 calls give 1000 different ids, which a fixed or
// repeating seed of the generator would break.
TEST(DefaultProfileIds, AreRandomUpperCaseVersionFourUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = DP::generateId();
        EXPECT_TRUE(isGeneratedId(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}
