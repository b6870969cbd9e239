/*
 * Builds small module folders in temporary directories and checks which ones a module manager
 * lists, in what order, and which paths and devices it assigns to them. The loading tests write
 * manifests through `addModule` and `write`, call `load` with a list of roots, and then query the
 * returned manager, so the folders have to be complete before the load. The default root list is
 * tested with plain values and creates no folders. Later tests build on the order established by
 * loading, because primary selection and device discovery both take the first module that fits.
 */
#include <MacDeviceModuleManager.h>

#include <TestPaths.h>

#include <gtest/gtest.h>

#include <fstream>

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The parent folders come first because an output stream does not create them. Binary mode keeps
// bytes such as 0xFF as they are, and the temporary stream closes at the end of the statement, so
// the text is on disk on return.
void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// `extra` is pasted in front of the closing brace, so a non-empty value must start with a comma.
// With id "b" and no extra the file holds {"id":"b","name":"b Mic"}.
void addModule(const fs::path& root, const std::string& folder, const std::string& id, std::string_view extra = "") {
    write(root / folder / "manifest.json",
          R"({"id":")" + id + R"(","name":")" + id + R"( Mic")" + std::string(extra) + "}");
}

std::vector<std::string> ids(const MacDeviceModuleManager& manager) {
    std::vector<std::string> out;
    for (const auto& m : manager.modules()) out.push_back(m.manifest.id);
    return out;
}

TEST(MacDeviceModuleManager, DefaultRoots) {
    const fs::path cwd = "/home/user/work";
    struct Case {
        MacDeviceModuleManager::Environment env;
        std::optional<fs::path> resources;
        bool development;
        std::vector<fs::path> roots;
    } cases[] = {
        {{}, fs::path("/usr/share/VeskStudio"), false, {"/usr/share/VeskStudio/plugins/devices"}},
        {{}, std::nullopt, false, {}},
        {{{"VESK_PLUGIN_ROOT", ""}}, std::nullopt, false, {}},
        {{{"VESK_PLUGIN_ROOT", " /opt/p "}}, std::nullopt, false, {" /opt/p "}},  // not trimmed
        {{{"VESK_PLUGIN_ROOT", "/opt/p"}}, fs::path("/usr/share/VeskStudio"), false,
         {"/opt/p", "/usr/share/VeskStudio/plugins/devices"}},
        // The current directory only in development builds, and after the installed roots.
        {{{"VESK_PLUGIN_ROOT", "/opt/p"}}, fs::path("/usr/share/VeskStudio"), true,
         {"/opt/p", "/usr/share/VeskStudio/plugins/devices", "/home/user/work/plugins/devices"}},
        // Duplicates by standardized path: the first stays.
        {{{"VESK_PLUGIN_ROOT", "/home/user/work/./plugins/x/../devices/"}}, fs::path("/home/user/work"), true,
         {"/home/user/work/./plugins/x/../devices/"}},
    };
    // In the last case the variable, the resources folder and the current directory all
    // standardize to /home/user/work/plugins/devices, so three candidates shrink to one. Path
    // comparison is textual, which is why the expected value must keep the unstandardized spelling
    // of the first.
    for (const auto& c : cases) {
        EXPECT_EQ(MacDeviceModuleManager::defaultRoots(c.env, c.resources, cwd, c.development), c.roots);
    }
}

TEST(MacDeviceModuleManager, LoadsOrdersAndSkips) {
    TempDir first("vesk-modules-a"), second("vesk-modules-b");
    addModule(first.path(), "b", "b");
    addModule(first.path(), "z-upper", "Z");
    addModule(first.path(), "a", "a");
    addModule(first.path(), "a-again", "A");            // "a" seen first (folders in name order)
    addModule(first.path(), ".hidden", "hidden");       // hidden entries are left out
    write(first / "broken/manifest.json", "{\"id\":");  // not JSON
    // The byte 0xFF cannot occur in UTF-8, so this manifest has the shape of JSON but is still
    // expected to be missing from the list.
    write(first / "invalid-utf8/manifest.json", "{\"id\":\"x\xff\",\"name\":\"n\"}");
    write(first / "noname/manifest.json", R"({"id":"noname"})");
    fs::create_directories(first / "empty");
    write(first / "file.txt", "not a folder");
    addModule(second.path(), "k4", "TARSELK4");
    addModule(first.path(), "k4", "TarselK4");  // the earlier root wins, ignoring case
    addModule(second.path(), "c", "c");

    // The missing root sits between two real ones to show that it is passed over and does not end
    // the search: "c" exists only in the root after it.
    const auto manager = MacDeviceModuleManager::load({first.path(), "/nonexistent/root", second.path()});
    // Ids are ordered by character code, not alphabetically: upper-case letters precede lower-case
    // ones, so "Z" comes before "a".
    EXPECT_EQ(ids(*manager), (std::vector<std::string>{"TarselK4", "Z", "a", "b", "c"}));
    const auto k4 = manager->module("tarselk4");
    ASSERT_TRUE(k4);
    EXPECT_EQ(k4->rootURL, first / "k4");
    EXPECT_EQ(k4->manifestURL, first / "k4" / "manifest.json");
    EXPECT_TRUE(MacDeviceModuleManager::load({})->modules().empty());
}

TEST(MacDeviceModuleManager, ShellAndPrimarySelection) {
    TempDir root("vesk-modules");
    addModule(root.path(), "shell", "shell");
    addModule(root.path(), "k4", "TarselK4");
    addModule(root.path(), "other", "Another", R"(,"deviceKey":"OtherKey")");
    const auto manager = MacDeviceModuleManager::load({root.path()});
    ASSERT_EQ(ids(*manager), (std::vector<std::string>{"Another", "TarselK4", "shell"}));
    EXPECT_EQ(manager->shellModule()->manifest.id, "shell");
    struct Case {
        std::optional<std::string> fallback;
        std::string primary;
    } cases[] = {
        {"TarselK4", "TarselK4"},
        {"tarselk4", "Another"},  // no exact match: the first non-shell module
        {"OtherKey", "Another"},
        {std::nullopt, "Another"},
        {"shell", "Another"},
    };
    // The fallback must equal an id exactly. "tarselk4" therefore misses "TarselK4" and yields
    // "Another", the first non-shell module in the list, and naming the shell does not select it
    // either.
    for (const auto& c : cases) EXPECT_EQ(manager->primaryDeviceModule(c.fallback)->manifest.id, c.primary);
    // Unlike primary selection, `module` ignores case and also accepts a deviceKey, so "otherkey"
    // finds the module whose id is "Another".
    EXPECT_EQ(manager->module("SHELL")->manifest.id, "shell");
    EXPECT_EQ(manager->module("otherkey")->manifest.id, "Another");
    EXPECT_FALSE(manager->module("nothing"));

    TempDir onlyShell("vesk-modules");
    // The id is "x" here, so only the deviceKey "Shell", compared without case, makes this the
    // shell. With no other module left, there is no primary one.
    addModule(onlyShell.path(), "s", "x", R"(,"deviceKey":"Shell")");
    const auto shellOnly = MacDeviceModuleManager::load({onlyShell.path()});
    EXPECT_TRUE(shellOnly->shellModule());
    EXPECT_FALSE(shellOnly->primaryDeviceModule("TarselK4"));
}

TEST(MacDeviceModuleManager, DiscoveryKeepsDescriptorOrder) {
    TempDir root("vesk-modules");
    addModule(root.path(), "shell", "shell");
    write(root / "k4/manifest.json", R"({"id":"TarselK4","name":"VESK Tarsel K4"})");
    // The keyword fits both Tarsel inputs. "Some Tarsel" does not contain the first module's id or
    // name, so it falls to TarselK4b, while "VESK Tarsel K4" fits both modules.
    write(root / "k4b/manifest.json", R"({"id":"TarselK4b","name":"Other","match":{"keywords":["tarsel"]}})");
    const auto manager = MacDeviceModuleManager::load({root.path()});
    const std::vector<AudioDeviceDescriptor> devices = {
        {"usb-2", "Some Tarsel", true, {}, {}},
        {"out-1", "VESK Tarsel K4", false, {}, {}},
        {"usb-1", "VESK Tarsel K4", true, {}, {}},
        {"builtin", "Built-in Microphone", true, {}, {}},
    };
    const auto found = manager->discoverDevices(devices);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].descriptor.uid, "usb-2");
    EXPECT_EQ(found[0].module.manifest.id, "TarselK4b");
    EXPECT_EQ(found[1].descriptor.uid, "usb-1");
    EXPECT_EQ(found[1].module.manifest.id, "TarselK4");  // the first module in module order
}

TEST(MacDeviceModuleManager, ManifestPathsStayInsideTheirFolder) {
    TempDir root("vesk-modules");
    TempDir outside("vesk-outside");
    write(outside / "secret/index.html", "secret");
    write(outside / "config.json", "{}");
    addModule(root.path(), "good", "good", R"(,"ui":{"entry":"ui/index.html","defaultConfig":"cfg.json"},"backend":{"library":"G.bundle"})");
    // "../good/ui/index.html" stays under the root but leaves the module's own folder, so the
    // limit being tested is the module folder, not the root.
    addModule(root.path(), "climb", "climb",
              R"(,"ui":{"entry":"../good/ui/index.html","defaultConfig":"../../config.json"},"backend":{"library":"../good/G.bundle"})");
    addModule(root.path(), "absolute", "absolute",
              R"(,"ui":{"entry":")" + (outside / "secret/index.html").string() + R"("},"backend":{"library":"/usr/lib"})");
    addModule(root.path(), "linked", "linked", R"(,"ui":{"entry":"ui/index.html","defaultConfig":"cfg.json"},"backend":{"library":"L.bundle"})");
    addModule(root.path(), "itself", "itself", R"(,"ui":{"entry":"."}})");
    // By their text these paths stay inside `linked`; only resolving the links shows that they end
    // elsewhere. The links are made after `addModule` because their parent folder has to exist.
    fs::create_directory_symlink(outside / "secret", root / "linked" / "ui");
    fs::create_symlink(outside / "config.json", root / "linked" / "cfg.json");
    fs::create_directory_symlink(outside.path(), root / "linked" / "L.bundle");

    const auto manager = MacDeviceModuleManager::load({root.path()});
    const auto good = *manager->module("good");
    // No target of "good" was written to disk, so a path inside the folder is returned even when
    // nothing exists there yet.
    EXPECT_EQ(good.entryURL(), root / "good/ui/index.html");
    EXPECT_EQ(good.defaultConfigURL(), root / "good/cfg.json");
    EXPECT_EQ(good.selectedBackendURL(), root / "good/G.bundle");
    for (const char* id : {"climb", "absolute", "linked"}) {
        const auto m = *manager->module(id);
        EXPECT_FALSE(m.entryURL()) << id;
        EXPECT_FALSE(m.defaultConfigURL()) << id;
        EXPECT_FALSE(m.selectedBackendURL()) << id;
    }
    // The mount is the folder of the entry file, good/ui for ui/index.html. The entry "." of
    // "itself" names the module folder and gets no mount.
    EXPECT_EQ(manager->httpMounts(), (std::vector<MacDeviceHTTPMount>{{"good", root / "good/ui"}}));
}

}  // namespace
}  // namespace vesk::agent
