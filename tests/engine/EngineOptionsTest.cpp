/*
 * Runs ParseEngineOptions on argument lists together with a made-up environment and checks the
 * resulting fields, the refused inputs and the usage text. Each parse reads its environment from a
 * map wrapped by envOf, so the outcome does not depend on the variables of the machine that runs
 * the tests. A result that tests false means a usage error, so the table tests assert it before
 * they read a field.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineOptions.h"

namespace vesk {
namespace {

// The closure owns the map, so the returned pointers are valid only while that closure lives. A
// name missing from the map gives null, while a name mapped to "" gives an empty string, which
// lets a row tell unset from empty.
EnvLookup envOf(std::map<std::string, std::string> values)
{
    return [values = std::move(values)](const char* name) -> const char* {
        const auto it = values.find(name);
        return it == values.end() ? nullptr : it->second.c_str();
    };
}

TEST(EngineOptions, DefaultsWithoutArguments)
{
    const auto o = ParseEngineOptions({}, envOf({{"HOME", "/home/ann"}}));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->outputUid, "VeskVirtualMic:0");
    EXPECT_EQ(o->inputUid, "");
    EXPECT_EQ(o->socketPath, "/tmp/vesk_engine.sock");
    EXPECT_EQ(o->parentPid, 0);
    EXPECT_EQ(o->micTestRawRoot, "/home/ann/.local/share/VeskStudio/mictest");
    EXPECT_EQ(o->micTestCacheRoot, "/home/ann/.cache/VeskStudio/mictest");
}

TEST(EngineOptions, MicTestRootsFollowTheXdgFolders)
{
    struct Row {
        std::map<std::string, std::string> env;
        const char* raw;
        const char* cache;
    };
    // Without HOME the base is /tmp. An absolute XDG value replaces the whole HOME-based part:
    // "/d" gives "/d/VeskStudio/mictest", with no ".local/share" in between.
    const Row rows[] = {
        {{}, "/tmp/.local/share/VeskStudio/mictest", "/tmp/.cache/VeskStudio/mictest"},
        {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}}, "/d/VeskStudio/mictest", "/c/VeskStudio/mictest"},
        // Relative XDG values are invalid and ignored.
        {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}}, "/h/.local/share/VeskStudio/mictest", "/h/.cache/VeskStudio/mictest"},
    };
    for (const auto& row : rows) {
        const auto o = ParseEngineOptions({}, envOf(row.env));
        ASSERT_TRUE(o);
        EXPECT_EQ(o->micTestRawRoot, row.raw);
        EXPECT_EQ(o->micTestCacheRoot, row.cache);
    }
}

TEST(EngineOptions, PairsAreReadLeftToRightAndTakenUnchanged)
{
    // --output appears twice and the later value wins. That value is empty, so outputUid ends as
    // "" and does not fall back to the default device.
    const auto o = ParseEngineOptions({"--output", "first", "--input", "mic", "--output", "", "--bridge-socket", "/s",
                                       "--mic-test-raw-root", "/raw", "--mic-test-cache-root", "/cache"},
                                      envOf({}));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->outputUid, "");
    EXPECT_EQ(o->inputUid, "mic");
    EXPECT_EQ(o->socketPath, "/s");
    EXPECT_EQ(o->micTestRawRoot, "/raw");
    EXPECT_EQ(o->micTestCacheRoot, "/cache");
}

TEST(EngineOptions, ParentPidReadsLikeStrtolKeepingLow32Bits)
{
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1. 2147483648 is 2^31, which as a 32-bit
    // value is just the sign bit, the smallest int. That one is written as a subtraction because
    // the literal 2147483648 does not fit an int.
    const std::pair<const char*, int> rows[] = {
        {"1234", 1234}, {"1", 1},     {"0", 0},       {"-5", -5},         {"abc", 0},
        {" 42x", 42},   {"+7", 7},    {"", 0},        {"4294967297", 1},  {"2147483648", -2147483647 - 1},
    };
    for (const auto& [text, pid] : rows) {
        const auto o = ParseEngineOptions({"--parent-pid", text}, envOf({}));
        ASSERT_TRUE(o) << text;
        EXPECT_EQ(o->parentPid, pid) << text;
    }
}

TEST(EngineOptions, ProfileWaitIsOffByDefaultAndBoundedToAMinute)
{
    EXPECT_EQ(ParseEngineOptions({}, envOf({}))->profileWaitMs, 0);
    // Values are clamped to 0..60000: -3 rises to 0 and 999999 drops to 60000. Text without digits
    // reads as 0 and is not a usage error.
    const std::pair<const char*, int> rows[] = {{"5000", 5000}, {"0", 0}, {"-3", 0}, {"999999", 60000}, {"x", 0}};
    for (const auto& [text, ms] : rows) {
        const auto o = ParseEngineOptions({"--profile-wait-ms", text}, envOf({}));
        ASSERT_TRUE(o) << text;
        EXPECT_EQ(o->profileWaitMs, ms) << text;
    }
}

TEST(EngineOptions, UsageErrors)
{
    // The third row shows that a complete pair does not save the parse when the last option lacks
    // its value. "-output" has a single dash and is refused like an unknown name.
    const std::vector<std::vector<std::string>> rows = {
        {"--input"}, {"--bogus", "x"}, {"--output", "a", "--parent-pid"}, {"-output", "a"}, {"x"},
    };
    for (const auto& args : rows)
        EXPECT_FALSE(ParseEngineOptions(args, envOf({}))) << ::testing::PrintToString(args);
    EXPECT_EQ(EngineUsage("/bin/e"),
              "用法: /bin/e [--output UID] [--input UID] [--bridge-socket PATH] [--parent-pid PID] "
              "[--mic-test-raw-root PATH] [--mic-test-cache-root PATH] [--profile-wait-ms MS]\n");
}

}  // namespace
}  // namespace vesk
