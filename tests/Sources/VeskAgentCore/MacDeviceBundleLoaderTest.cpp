/*
 * Checks which device plug-in folders the bundle loader accepts, using fixture bundles copied into
 * temporary folders. makeModule turns a ModuleLayout into a folder plus manifest, and the tests
 * pass the result to loadRuntime or loadPrincipalClass. The last two tests look at the built
 * libraries themselves: a plug-in must carry its own copy of the core code and export nothing but
 * its entry symbol. Loaded classes are registered in a registry shared by the whole process, so
 * they can be seen from outside the loader.
 */
#include <MacDeviceBundleLoader.h>
#include <MacObjectRuntime.h>

#include <TestPaths.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path fixtures = VESK_FIXTURE_BUNDLES;

// The defaults describe a module that loads, so each case names only the field it changes and a
// refusal can be traced to that field.
struct ModuleLayout {
    std::string id = "FixtureGood";
    std::optional<std::string> deviceKey;
    std::string type = "bundle";
    std::string library = "Good.bundle";
    std::optional<std::string> principalClass;
    std::string bundle = "Good";  // the fixture copied into the folder, "" for none
};

// A plug-in folder with a manifest naming its backend for this build's platform.
MacDeviceModule makeModule(const fs::path& parent, const std::string& folder, const ModuleLayout& layout) {
    MacDeviceModule m;
    m.rootURL = parent / folder;
    fs::create_directories(m.rootURL);
    // With an empty name the folder stays without a bundle, so the caller can put something else
    // there, such as a link.
    if (!layout.bundle.empty())
        fs::copy(fixtures / (layout.bundle + ".bundle"), m.rootURL / (layout.bundle + ".bundle"), fs::copy_options::recursive);
    m.manifest.id = layout.id;
    m.manifest.name = "Fixture";
    // Without a key of its own the module uses its id as the key, so the two differ only where a
    // case sets both.
    m.manifest.deviceKey = layout.deviceKey.value_or(layout.id);
    // Indexing creates the platform and architecture entries, so the manifest offers a backend for
    // the running build and no other.
    m.manifest.platforms[MacDeviceModule::platformName].architectures[MacDeviceModule::architectureName].backend =
        MacDevicePluginManifest::BackendBinary{layout.type, layout.library, layout.principalClass};
    // Comes last because it is built from the key and id set above.
    m.routePrefix = MacDeviceModule::makeRoutePrefix(m.manifest.deviceKey, m.manifest.id);
    return m;
}

TEST(MacDeviceBundleLoader, LoadsOnlyWhatPassesEveryCheck) {
    TempDir dir("vesk-loader");
    // The copy outside the module folder is a good bundle, so the cases that point to it are
    // refused for where it lies and not for what it contains.
    fs::create_directories(dir / "elsewhere");
    fs::copy(fixtures / "Good.bundle", dir / "elsewhere/Good.bundle", fs::copy_options::recursive);
    // The type is compared without regard to case, but the id is not: "fixturegood" fails on its
    // own and passes once deviceKey matches exactly. A named principal class that exists must be a
    // proper plug-in, while a name that is not found falls back to the bundle's own class.
    struct Case {
        const char* what;
        ModuleLayout layout;
        bool loads;
    } cases[] = {
        {"a good plug-in", {}, true},
        {"type in another case", {.type = "BUNDLE"}, true},
        {"another type", {.type = "framework"}, false},
        {"an empty type", {.type = ""}, false},
        {"a library climbing out", {.library = "../elsewhere/Good.bundle"}, false},
        {"an absolute library", {.library = (dir / "elsewhere/Good.bundle").string()}, false},
        {"a missing file", {.library = "Missing.bundle"}, false},
        {"a folder without a property list", {.library = "Empty.bundle"}, false},
        {"a principal class that is no plug-in", {.principalClass = "FixtureNotAPlugin"}, false},
        {"a principal class not derived from the root", {.principalClass = "FixtureOrphanPlugin"}, false},
        {"an unknown principal class: the bundle's", {.principalClass = "NoSuchClass"}, true},
        {"an id in another case", {.id = "fixturegood"}, false},
        {"an id in another case, exact deviceKey", {.id = "fixturegood", .deviceKey = "FixtureGood"}, true},
        {"an object runtime of another version", {.id = "FixtureMismatch", .library = "Mismatch.bundle", .bundle = "Mismatch"}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new folder for each case keeps the files of one from helping or hindering the next.
        const auto module = makeModule(dir.path(), "m" + std::to_string(n++), c.layout);
        fs::create_directories(module.rootURL / "Empty.bundle");
        const auto loaded = MacDeviceBundleLoader::loadRuntime(module);
        EXPECT_EQ(loaded.has_value(), c.loads) << c.what;
        if (loaded) {
            EXPECT_EQ(loaded->bundleURL, module.rootURL / c.layout.library);
            // Stops the test on a null member before the lines below dereference it.
            ASSERT_TRUE(loaded->bundle && loaded->plugin && loaded->runtime);
            EXPECT_TRUE(loaded->bundle->isLoaded());
            // The id comes from the plug-in, so it is the same even where the manifest spells it
            // "fixturegood".
            EXPECT_EQ(loaded->plugin->pluginId(), "FixtureGood");
            EXPECT_EQ(loaded->plugin->pluginVersion(), "2.0.0");
            EXPECT_EQ(loaded->plugin->pluginApiVersion(), 1);
            EXPECT_EQ(loaded->runtime->bridgeLeavesJSON("p", "{}"), "[]");  // the base class's answer
        }
    }
    // Refusing the mismatched bundle is not enough: its class must not have reached the shared
    // registry either.
    EXPECT_FALSE(MacObjectRuntime::shared().lookUpClass("FixtureMismatchPlugin")) << "a class of another version was taken";
}

TEST(MacDeviceBundleLoader, LinksLeavingTheFolderAreRefused) {
    TempDir dir("vesk-loader");
    fs::create_directories(dir / "elsewhere");
    fs::copy(fixtures / "Good.bundle", dir / "elsewhere/Good.bundle", fs::copy_options::recursive);
    auto module = makeModule(dir.path(), "linked", {.library = "Linked.bundle", .bundle = ""});
    // The link has an allowed name inside the folder and leads to a bundle that would load, so
    // only following it reveals the problem.
    fs::create_directory_symlink(dir / "elsewhere/Good.bundle", module.rootURL / "Linked.bundle");
    EXPECT_FALSE(MacDeviceBundleLoader::loadRuntime(module));

    // A bundle whose executable is a link out of the bundle is refused as well.
    module = makeModule(dir.path(), "inner", {});
    const fs::path library = module.rootURL / "Good.bundle/Contents/Linux/libFixtureGood.so";
    // create_symlink fails if the path exists, so the real library has to go first. The link leads
    // to an identical file, which leaves its location as the only difference.
    fs::remove(library);
    fs::create_symlink(dir / "elsewhere/Good.bundle/Contents/Linux/libFixtureGood.so", library);
    EXPECT_FALSE(MacDeviceBundleLoader::loadRuntime(module));
}

TEST(MacDeviceBundleLoader, PrincipalClassLookup) {
    TempDir dir("vesk-loader");
    // This step only finds the class and does not judge it: the same name is refused by
    // loadRuntime because the class is no plug-in.
    const auto named = MacDeviceBundleLoader::loadPrincipalClass(makeModule(dir.path(), "a", {.principalClass = "FixtureNotAPlugin"}));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "FixtureNotAPlugin");
    const auto fallback = MacDeviceBundleLoader::loadPrincipalClass(makeModule(dir.path(), "b", {.principalClass = "NoSuchClass"}));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->name, "FixtureGoodPlugin");
    // The backend type is checked here too, before there is a class to return.
    EXPECT_FALSE(MacDeviceBundleLoader::loadPrincipalClass(makeModule(dir.path(), "c", {.type = "dylib"})));
}

TEST(MacDeviceBundleLoader, ThePlugInKeepsItsOwnCopyOfTheAgentCore) {
    TempDir dir("vesk-loader");
    const auto loaded = MacDeviceBundleLoader::loadRuntime(makeModule(dir.path(), "good", {}));
    ASSERT_TRUE(loaded);
    // The fixture answers "coreCopy" with a JSON object describing the core code as seen from
    // inside the plug-in, including addresses written as text.
    const auto facts = JSONValue::parse(loaded->runtime->bridgeLeavesJSON("coreCopy", "{}"));
    ASSERT_TRUE(facts && facts->objectIf());
    // Formats an address as a decimal string value, to compare with those the plug-in reports.
    const auto address = [](const void* p) { return JSONValue(std::to_string(reinterpret_cast<std::uintptr_t>(p))); };
    // Differing addresses for the same registry and function mean that host and plug-in each run
    // their own copy.
    EXPECT_NE(facts->valueAtPath("registry"), address(&MacObjectRuntime::shared()));
    EXPECT_NE(facts->valueAtPath("parse"), address(reinterpret_cast<const void*>(&JSONValue::parse)));
    // The host's registry holds the plug-in's classes; the plug-in's own registry does not.
    EXPECT_TRUE(MacObjectRuntime::shared().lookUpClass("FixtureGoodPlugin"));
    // Registration goes to the host's registry, so the plug-in cannot find its own class by asking
    // its private copy.
    EXPECT_EQ(facts->valueAtPath("knowsFixtureClass"), JSONValue(false));
    // Nothing of the copy is reachable by name from outside the library.
    EXPECT_EQ(loaded->bundle->symbol("_ZN4vesk5agent9JSONValue5parseESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr);
    // Finding the entry shows that lookup in this library works, so the null result above means a
    // hidden symbol.
    EXPECT_NE(loaded->bundle->symbol(VESK_BUNDLE_ENTRY_SYMBOL), nullptr);
}

// Lists the dynamic symbols a library defines, by running nm. If the command cannot be started the
// set is empty, which fails the caller's comparison.
std::set<std::string> exportedSymbols(const fs::path& library) {
    std::set<std::string> out;
    const std::string command = "nm -D --defined-only '" + library.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // The name is the last field of a line such as "0000000000001139 T name". Without a space
        // the search gives npos, and adding 1 wraps to 0, so the whole line is taken.
        const auto space = text.find_last_of(' ');
        std::string name = text.substr(space + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (!name.empty()) out.insert(name);
    }
    // The error output of nm is discarded, so its exit status is what reveals a missing library or
    // tool.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

TEST(MacDeviceBundleLoader, PlugInsExportOnlyTheirEntry) {
    for (const fs::path& library : {fs::path(VESK_TARSELK4_BUNDLE) / "Contents/Linux/libTarselK4Device.so",
                                   fixtures / "Good.bundle/Contents/Linux/libFixtureGood.so"}) {
        // Comparing whole sets catches both an extra exported symbol and a missing entry.
        EXPECT_EQ(exportedSymbols(library), (std::set<std::string>{VESK_BUNDLE_ENTRY_SYMBOL})) << library;
    }
}

}  // namespace
}  // namespace vesk::agent
