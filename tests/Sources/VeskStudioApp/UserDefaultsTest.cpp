/*
 * Checks a key-value store kept in a JSON file by going through the file itself. Values written by
 * one instance are read back by another built on the same path, so the answers have to come from
 * disk. The second test puts text in the file first, damaged or valid, and then looks at what a
 * new instance reports and whether a change still gets through.
 */
#include "UserDefaults.h"

#include "TestPaths.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vesk::test {
namespace {

TEST(UserDefaultsTest, ValuesSurviveANewInstanceAndRemovalsToo) {
    TempDir dir;
    // Nothing here creates the two folders, so the first setter can return true only if the store
    // makes them.
    const auto file = dir / "config" / "VeskStudio" / "defaults.json";
    {
        app::UserDefaults defaults(file);
        EXPECT_FALSE(defaults.objectExists("VeskAutoSetDefaultInput"));
        EXPECT_TRUE(defaults.setBool("VeskAutoSetDefaultInput", false));
        EXPECT_TRUE(defaults.setString("VeskPrevDefaultInput", "SimUSB:Headset:0"));
        EXPECT_TRUE(defaults.setString("VeskLastRunVersion", "1.0.0"));
        EXPECT_TRUE(defaults.removeObject("VeskLastRunVersion"));
    }
    app::UserDefaults again(file);
    EXPECT_TRUE(again.objectExists("VeskAutoSetDefaultInput"));
    EXPECT_FALSE(again.boolForKey("VeskAutoSetDefaultInput"));
    EXPECT_EQ(again.stringForKey("VeskPrevDefaultInput"), "SimUSB:Headset:0");
    EXPECT_FALSE(again.objectExists("VeskLastRunVersion"));
    // A value of another type is not a string.
    EXPECT_EQ(again.stringForKey("VeskAutoSetDefaultInput"), std::nullopt);
    // Nothing but the file itself is left in its folder (written through a temporary file).
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(UserDefaultsTest, UnreadableFileReadsAsEmptyAndIsReplacedOnTheNextChange) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    // No JSON at all, valid JSON whose top level is an array, and an object cut off before its
    // closing brace.
    for (const char* text : {"not json", "[1,2]", "{\"VeskAutoSetDefaultInput\": 1"}) {
        SCOPED_TRACE(text);
        std::ofstream(file) << text;
        app::UserDefaults defaults(file);
        EXPECT_FALSE(defaults.objectExists("VeskAutoSetDefaultInput"));
        EXPECT_TRUE(defaults.setBool("VeskAutoSetDefaultInput", true));
        // Read by a second instance while the first is still alive: the change must be on disk
        // once setBool returns, not when the object is destroyed.
        EXPECT_TRUE(app::UserDefaults(file).boolForKey("VeskAutoSetDefaultInput"));
    }
    // A number counts as a flag, as the platform's defaults read it.
    std::ofstream(file) << R"({"VeskAutoSetDefaultInput": 0, "Other": 2})";
    app::UserDefaults numbers(file);
    EXPECT_TRUE(numbers.objectExists("VeskAutoSetDefaultInput"));
    EXPECT_FALSE(numbers.boolForKey("VeskAutoSetDefaultInput"));
    EXPECT_TRUE(numbers.boolForKey("Other"));
}

}  // namespace
}  // namespace vesk::test
