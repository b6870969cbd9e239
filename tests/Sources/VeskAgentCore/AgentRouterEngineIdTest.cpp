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
