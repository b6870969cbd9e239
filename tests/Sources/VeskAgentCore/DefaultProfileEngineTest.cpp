// The default profile's leaves against the engine's own parameter tree: sent as the agent sends
// them, they must give the same stage configuration as the profile itself.
#include "ApoParams.h"
#include "DefaultProfile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace DP = vesk::agent::DefaultProfile;
using vesk::agent::JSONValue;

TEST(DefaultProfileEngine, LeavesDeriveTheSameStagesAsTheProfile) {
    vesk::ApoParams fromLeaves;
    const std::string prefix = "/profiles/X/";
    for (const auto& leaf : DP::apoLeaves(DP::seed(), "X")) {
        ASSERT_EQ(leaf.path.compare(0, prefix.size(), prefix), 0) << leaf.path;
        // The value travels as text inside the "setBatch" line.
        ASSERT_TRUE(fromLeaves.setPath(leaf.path.substr(prefix.size()), nlohmann::json::parse(leaf.value.jsonString())))
            << leaf.path;
    }
    const vesk::ApoParams fromProfile(DP::seed().jsonString());

    const auto leavesConfig = fromLeaves.toConfigJson();
    const auto profileConfig = fromProfile.toConfigJson();
    ASSERT_TRUE(leavesConfig);
    ASSERT_TRUE(profileConfig);
    const auto config = nlohmann::json::parse(*leavesConfig);
    EXPECT_EQ(config, nlohmann::json::parse(*profileConfig));

    EXPECT_EQ(config["rnnoise"], nlohmann::json({{"enable", 1}}));
    EXPECT_EQ(config["eq_chain"]["enable"], 1);
    EXPECT_EQ(config["eq_chain"]["bands"], vesk::ApoParams::builtInEqBands());
    for (const char* stage : {"noise_gate", "compressor", "limiter", "de_popper", "de_esser", "auto_gain", "ir_reverb",
                              "reverb_compressor"}) {
        EXPECT_EQ(JSONValue::from(config[stage]), DP::seed().valueAtPath(stage)) << stage;
        EXPECT_TRUE(config[stage]["enable"].is_number_integer()) << stage;
    }
}
