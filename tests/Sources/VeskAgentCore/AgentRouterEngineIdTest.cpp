// Profile and EQ-profile ids of every kind the router makes or accepts, carried through to the
// engine's parameter tree as the agent sends them: each must arrive as the same object key.
#include "AgentRouterFixture.h"
#include "ApoParams.h"
#include "ControlSession.h"
#include "ProfileId.h"

#include <nlohmann/json.hpp>

using namespace vesk::agent;
using namespace vesk::agent::test;

namespace {

// The profile's leaves, as the engine session and its parameter tree take them.
vesk::ApoParams sendToEngine(const JSONValue& profile, const std::string& profileId) {
    vesk::ApoParams params;
    for (const auto& leaf : DefaultProfile::apoLeaves(profile, profileId)) {
        const std::string path = vesk::NormalizeStudioPathToApo(leaf.path);
        EXPECT_FALSE(path.empty()) << leaf.path;
        EXPECT_TRUE(params.setPath(path, nlohmann::json::parse(leaf.value.jsonString()))) << leaf.path;
    }
    return params;
}

// A profile whose active EQ profile, under eqId, lifts the third band by 6 dB.
JSONValue withEqProfile(JSONValue profile, const std::string& eqId) {
    const JSONValue bands = DefaultProfile::defEqBands().settingAtPath(JSONValue(6), "/2/gainDb");
    profile = profile.settingAtPath(JSONValue(JSONValue::Object{{"bands", bands}}), "/EqChain/eqProfiles/" + eqId);
    profile = profile.settingAtPath(JSONValue(JSONValue::Array{JSONValue(eqId)}), "/EqChain/eqProfilesOrder");
    return profile.settingAtPath(JSONValue(eqId), "/EqChain/activeEqProfileId");
}

}  // namespace

TEST(AgentRouterEngineIds, EveryKindOfIdReachesTheEngineAsOneKey) {
    RouterFixture f;
    const auto value = [](const std::vector<JSONValue>& replies) { return text(replies.at(0), "value"); };
    const std::string clientId = value(f.send(R"({"op":"addProfile","profile":"Stage Voice"})"));
    const std::string generated = value(f.send(R"({"op":"addProfile"})"));
    const std::string copy = value(f.send(R"({"op":"copyProfile","profile":"Stage Voice"})"));
    const std::string uuid = DefaultProfile::generateId();
    const std::string migratedEq =
        *DefaultProfile::migrateProfile(withEqProfile(DefaultProfile::seed(), "0"), "legacy", uuid)
             .valueAtPath("/EqChain/activeEqProfileId")
             ->stringIf();
    ASSERT_EQ(clientId, "Stage Voice");
    ASSERT_EQ(generated, "My Scene");
    ASSERT_EQ(copy, "Stage Voice-copy-" + std::to_string(f.store->rev() - 2));

    const struct {
        const char* kind;
        std::string profileId;
        std::string eqId;
    } kinds[] = {
        {"client id", clientId, "Warm"},
        {"generated name", generated, DefaultProfile::generateId()},
        {"copy id", copy, "Warm (1)"},
        {"generated id", uuid, migratedEq},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        EXPECT_TRUE(ProfileId::isPlain(kind.profileId));
        EXPECT_TRUE(ProfileId::isPlain(kind.eqId));
        const auto params = sendToEngine(withEqProfile(DefaultProfile::seed(), kind.eqId), kind.profileId);

        EXPECT_TRUE(params.tree()["EqChain"]["eqProfiles"].is_object());
        EXPECT_EQ(params.getPath("EqChain/eqProfiles/" + kind.eqId + "/bands/2/gainDb"), 6);
        EXPECT_EQ(params.getPath("EqChain/activeEqProfileId"), kind.eqId);
        EXPECT_EQ(params.getPath("noise_gate/threshold_db"), -50);
        // The engine picks this EQ profile's bands for its equaliser.
        const auto config = params.toConfigJson();
        ASSERT_TRUE(config);
        EXPECT_EQ(nlohmann::json::parse(*config)["eq_chain"]["bands"][2]["gainDb"], 6);
    }
}

// Why the rule refuses them: the engine reads such ids as something else.
TEST(AgentRouterEngineIds, IdsTheRuleRefusesAreMisreadByTheEngine) {
    for (const char* eqId : {"123", "-"}) {
        EXPECT_FALSE(ProfileId::isPlain(eqId));
        const auto params = sendToEngine(withEqProfile(DefaultProfile::seed(), eqId), "P");
        EXPECT_FALSE(params.tree()["EqChain"]["eqProfiles"].is_object()) << eqId << ": became an array";
    }
    EXPECT_FALSE(ProfileId::isPlain("a~b"));
    vesk::ApoParams params;
    EXPECT_FALSE(params.setPath(vesk::NormalizeStudioPathToApo("/profiles/P/EqChain/eqProfiles/a~b/name"), "x"));
}

// The interface makes EQ profiles by writing them: a new id must be plain, an existing one of any
// form stays writable, and a batch with one misread id is refused as a whole.
TEST(AgentRouterEngineIds, WritesThatBringNewIdsIntoBeingTakeOnlyPlainOnes) {
    const std::string longId(ProfileId::maxCharacters + 1, 'e');
    const struct {
        const char* path;
        const char* value;
        bool accepted;
    } cases[] = {
        {"/profiles/P1/EqChain/eqProfiles/Warm", R"({"bands":[]})", true},
        {"/profiles/P1/EqChain/eqProfiles/Warm/name", R"("Warm")", true},
        {"/profiles/P1/EqChain/eqProfiles/123", R"({"bands":[]})", false},
        {"/profiles/P1/EqChain/eqProfiles/-/name", R"("x")", false},
        {"/profiles/P1/EqChain/eqProfiles/a~1b", R"({"bands":[]})", false},
        {"/profiles/P1/EqChain/eqProfiles", R"({"E1":{"bands":[]},"7":{"bands":[]}})", false},
        {"/profiles/P1/EqChain", R"({"eqProfiles":{"a/b":{}}})", false},
        {"/profiles/P1/EqChain", R"({"eqProfiles":{"E1":{},"Fresh":{}}})", true},
        {"/profiles/42/name", R"("x")", false},
        {"/profiles", R"({"Default":{},"P1":{},"P2":{},"~":{}})", false},
        {"/profiles/P1/EqChain/eqProfiles/E1/bands/0/gainDb", "3", true},  // an array index below the id is fine
        {"/global/language", R"("de")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RouterFixture f;
        const auto before = f.store->persistedSnapshot();
        const std::string request =
            std::string(R"({"op":"set","target":"apo","path":")") + c.path + R"(","value":)" + c.value + "}";
        const auto replies = f.send(request);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies[0].valueAtPath("ok"), JSONValue(c.accepted));
        if (!c.accepted) {
            EXPECT_EQ(f.store->persistedSnapshot(), before);
            EXPECT_TRUE(f.apoBatches.empty());
        }
    }
    {
        RouterFixture f;
        const std::string longPath = "/profiles/P1/EqChain/eqProfiles/" + longId;
        EXPECT_EQ(f.send(R"({"op":"set","path":")" + longPath + R"(","value":{}})")[0].valueAtPath("ok"), JSONValue(false));
    }
    {
        // An id stored by an older version that the rule would refuse stays writable.
        RouterFixture f;
        f.store->set("/profiles/P2/EqChain/eqProfiles/0", JSONValue(JSONValue::Object{{"bands", JSONValue::Array{}}}));
        EXPECT_EQ(f.send(R"({"op":"set","path":"/profiles/P2/EqChain/eqProfiles/0/name","value":"old"})")[0].valueAtPath("ok"),
                  JSONValue(true));
        const auto before = f.store->persistedSnapshot();
        const auto replies = f.send(R"({"op":"setBatch","target":"apo","args":{"changes":[
            {"path":"/profiles/P1/EqChain/eqProfiles/Good","value":{}},
            {"path":"/profiles/P1/EqChain/eqProfiles/99","value":{}}]}})");
        EXPECT_EQ(replies.at(0).valueAtPath("ok"), JSONValue(false));
        EXPECT_EQ(f.store->persistedSnapshot(), before) << "nothing of a refused batch is written";
    }
}
