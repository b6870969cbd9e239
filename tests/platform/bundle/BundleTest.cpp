/*
 * Checks that paths named by a bundle or module cannot lead out of its folder, and that a bundle
 * is opened from its property list. The tests build small folder trees with write and plist, then
 * open them with Bundle::open. Opening needs only a readable Contents/Info.plist; the executable
 * is judged later, by executablePath and load, so a bundle can open and still refuse to load.
 */
#include <Bundle.h>
#include <ContainedPath.h>

#include <TestPaths.h>

#include <gtest/gtest.h>

#include <fstream>

namespace vesk::bundle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Creates missing parent folders and replaces earlier contents. The temporary stream is destroyed
// at the end of the statement, so the text is on file before the caller reads it.
void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Wraps the body in a dictionary without escaping it, so callers pass finished XML.
std::string plist(std::string_view body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + std::string(body) + "</dict></plist>";
}

TEST(ContainedPath, StaysInsideTheFolder) {
    TempDir dir("vesk-contained");
    const fs::path folder = dir / "module";
    write(folder / "ui/index.html", "x");
    write(dir / "outside/secret.txt", "x");
    // Two links, one leading out of the folder and one staying within it, show that the target
    // decides and not the mere presence of a link.
    fs::create_directory_symlink(dir / "outside", folder / "out");
    fs::create_directory_symlink(folder / "ui", folder / "alias");
    struct Case {
        const char* relative;
        std::optional<fs::path> result;
    } cases[] = {
        {"ui/index.html", folder / "ui/index.html"},
        {"./ui//index.html", folder / "ui/index.html"},
        {"ui/../ui/index.html", folder / "ui/index.html"},
        {"missing/file", folder / "missing/file"},  // may not exist yet
        {".", folder},
        {"alias/index.html", folder / "alias/index.html"},  // a link that stays inside
        {"", std::nullopt},
        {"..", std::nullopt},
        {"../module/ui/index.html", folder / "ui/index.html"},  // standardized, it is inside
        {"ui/../../outside/secret.txt", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"out/secret.txt", std::nullopt},  // through a link
        {"out", std::nullopt},
    };
    // The result is normalized but keeps link names: "./ui//index.html" becomes "ui/index.html",
    // while "alias/index.html" keeps "alias" and is not rewritten to "ui".
    for (const auto& c : cases) EXPECT_EQ(containedPath(folder, c.relative), c.result) << c.relative;
    EXPECT_FALSE(isInside(dir / "module-other", folder));  // a sibling with the same prefix
}

TEST(Bundle, ReadsItsPropertyList) {
    TempDir dir("vesk-bundle");
    const fs::path folder = dir / "Thing.bundle";
    // One key for each value type the test reads back: string, negative integer, boolean, real,
    // and an array holding a dictionary.
    write(folder / "Contents/Info.plist",
          plist(R"(<key>CFBundleIdentifier</key><string>com.vesk.thing</string>
                   <key>CFBundleExecutable</key><string>libthing.so</string>
                   <key>NSPrincipalClass</key><string>Thing</string>
                   <key>Count</key><integer>-3</integer><key>On</key><true/><key>Ratio</key><real>0.5</real>
                   <key>List</key><array><string>a</string><dict><key>k</key><string>v</string></dict></array>)"));
    std::string error;
    const auto bundle = Bundle::open(folder, error);
    ASSERT_TRUE(bundle) << error;
    EXPECT_EQ(bundle->identifier(), "com.vesk.thing");
    EXPECT_EQ(bundle->principalClass(), "Thing");
    // The typed getter gives no value for an integer, though info() still holds it as -3.
    EXPECT_EQ(bundle->string("Count"), std::nullopt);  // not a string
    EXPECT_EQ(bundle->info()["Count"], -3);
    EXPECT_EQ(bundle->info()["On"], true);
    EXPECT_EQ(bundle->info()["Ratio"], 0.5);
    EXPECT_EQ(bundle->info()["List"][1]["k"], "v");
    // The property list gives only a file name; the Contents/Linux part is added by the bundle.
    // The path is returned even though no such file exists.
    EXPECT_EQ(bundle->executablePath(), folder / "Contents/Linux/libthing.so");
    // The executable is missing: loading says why and leaves the bundle unloaded.
    EXPECT_FALSE(bundle->load(error));
    EXPECT_NE(error.find("libthing.so"), std::string::npos) << error;
    EXPECT_FALSE(bundle->isLoaded());
    // Asking an unloaded bundle for a symbol gives null and does not try to load it.
    EXPECT_EQ(bundle->symbol("anything"), nullptr);
}

TEST(Bundle, RefusesWhatIsNotABundle) {
    TempDir dir("vesk-bundle");
    // No text means that Info.plist is not written at all, while an empty text writes a file of
    // zero bytes. The two fail with different messages. A well-formed list whose root is an array
    // is refused too, because the root must be a dictionary.
    struct Case {
        const char* name;
        std::optional<std::string> plistText;
        const char* error;
    } cases[] = {
        {"Empty.bundle", std::nullopt, "no "},
        {"Garbage.bundle", std::string("this is not xml"), "not a property list"},
        {"Array.bundle", std::string(R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)"), "not a property list"},
        {"Blank.bundle", std::string(), "not a property list"},
    };
    for (const auto& c : cases) {
        fs::create_directories(dir / c.name);
        if (c.plistText) write(dir / c.name / "Contents/Info.plist", *c.plistText);
        std::string error;
        EXPECT_FALSE(Bundle::open(dir / c.name, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

TEST(Bundle, TheExecutableStaysInsideTheBundle) {
    TempDir dir("vesk-bundle");
    // The target exists, so the refusals below for paths leading to it cannot be put down to a
    // missing file.
    write(dir / "elsewhere/libx.so", "not a library");
    fs::create_directories(dir / "B.bundle/Contents/Linux");
    fs::create_symlink(dir / "elsewhere/libx.so", dir / "B.bundle/Contents/Linux/linked.so");
    // The executable must be a plain file name: "sub/libx.so" would stay inside the bundle and is
    // refused all the same. "linked.so" is a plain name, but its link leads outside.
    for (const char* name : {"../../../elsewhere/libx.so", "sub/libx.so", "..", ".", "", "linked.so"}) {
        write(dir / "B.bundle/Contents/Info.plist", plist("<key>CFBundleExecutable</key><string>" + std::string(name) + "</string>"));
        std::string error;
        const auto bundle = Bundle::open(dir / "B.bundle", error);
        // Opening still succeeds with a bad executable name; only the path and the load are
        // refused.
        ASSERT_TRUE(bundle) << error;
        EXPECT_EQ(bundle->executablePath(), std::nullopt) << name;
        EXPECT_FALSE(bundle->load(error)) << name;
    }
}

}  // namespace
}  // namespace vesk::bundle
