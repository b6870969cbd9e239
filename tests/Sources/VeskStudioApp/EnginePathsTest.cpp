/*
 * Checks where the application puts the engine's socket and its microphone-test folders under
 * different environments. The socket tests pass in a map-backed lookup, so they leave the process
 * environment alone, and they verify folder permissions on the real file system. The last test
 * compares two implementations that read the process environment, so it has to change that
 * environment for each case.
 */
#include "EnginePaths.h"

#include "TestPaths.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

// The returned pointers refer to the map inside the lambda and stay valid as long as the lookup
// does. A missing name gives nullptr and an empty value gives "", a difference the "explicit empty
// path" case depends on.
app::EnvLookup envOf(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> const char* {
        const auto it = values.find(name);
        return it == values.end() ? nullptr : it->second.c_str();
    };
}

mode_t modeOf(const fs::path& path) {
    // Zeroed first, so a path that cannot be read yields mode 0 and fails a comparison with 0700.
    // Using lstat means a link reports its own mode, not its target's.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    // Drops the file type bits: 040700 for a folder becomes 0700.
    return info.st_mode & 07777;
}

TEST(EnginePathsTest, SocketPathComesFromTheEnvironmentOrAPrivateFolder) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string expected;
    };
    // VESK_ENGINE_SOCK wins whenever it is set, even to nothing; the runtime folder counts only
    // without it. The number 42 ends up in the file name.
    const std::vector<Case> cases {
        {"explicit path", {{"VESK_ENGINE_SOCK", "/x/e.sock"}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, "/x/e.sock"},
        {"explicit empty path", {{"VESK_ENGINE_SOCK", ""}}, ""},
        {"runtime folder", {{"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/user/7/vesk_engine-42.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::engineSocketPath(envOf(c.env), 42), c.expected);
    }
    // Neither, or a relative runtime folder: the user's own folder under /tmp, never /tmp itself.
    for (const auto& env : std::vector<std::map<std::string, std::string>> {{}, {{"XDG_RUNTIME_DIR", "run"}}}) {
        const fs::path path = app::engineSocketPath(envOf(env), 42);
        EXPECT_EQ(path.filename(), "vesk_engine-42.sock");
        EXPECT_NE(path.parent_path(), "/tmp");
        EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    }
}

TEST(EnginePathsTest, PrivateFolderRefusesAFolderItDoesNotControl) {
    TempDir base;
    const uid_t uid = ::getuid();
    const fs::path own = base / ("vesk-" + std::to_string(uid));

    // Made fresh, 0700, and found again.
    EXPECT_EQ(app::privateRuntimeFolder(base.path(), uid), own);
    EXPECT_EQ(modeOf(own), 0700u);
    // The second call must accept the folder the first one made instead of choosing another.
    EXPECT_EQ(app::privateRuntimeFolder(base.path(), uid), own);

    struct Case {
        const char* name;
        std::function<void()> plant;  // what sits on the name beforehand
    };
    const std::vector<Case> cases {
        {"open to others", [&] { ::chmod(own.c_str(), 0777); }},
        {"a link", [&] { fs::create_directory_symlink(base / "elsewhere", own); }},
        {"someone else's", [&] {
             // Only root can give a folder away; as another user the folder made above is ours.
             if (uid == 0) ::chown(own.c_str(), 65534, 65534); else ::chmod(own.c_str(), 0755);
         }},
    };
    // A refusal is not a failure: the function must return a different private folder in the same
    // base.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(own);
        fs::create_directory(base / "elsewhere");
        // The link case needs the name free, because creating a link over an existing folder would
        // throw.
        if (std::string(c.name) != "a link") fs::create_directory(own);
        c.plant();
        const fs::path chosen = app::privateRuntimeFolder(base.path(), uid);
        ASSERT_FALSE(chosen.empty());
        EXPECT_NE(chosen, own);
        EXPECT_EQ(chosen.parent_path(), base.path());
        EXPECT_EQ(modeOf(chosen), 0700u);
        // Removed so that the next case cannot be handed this folder again.
        fs::remove_all(chosen);
        // Removes the link itself, or the empty folder, and leaves a link's target for the next
        // line.
        fs::remove(own);
        fs::remove_all(base / "elsewhere");
    }
}

}  // namespace
}  // namespace vesk::test

#ifdef VESK_HAVE_ENGINE_CORE
#include "EngineOptions.h"

namespace vesk::test {
namespace {

// The roots handed to the engine are the ones it would choose by itself, whatever the environment.
TEST(EnginePathsTest, MicTestRootsAgreeWithTheEnginesOwnDefaults) {
    // All variables set, only HOME, and XDG values that are relative or empty.
    const std::vector<std::map<std::string, std::string>> environments {
        {{"HOME", "/home/a"}, {"XDG_DATA_HOME", "/xd"}, {"XDG_CACHE_HOME", "/xc"}},
        {{"HOME", "/home/b"}},
        {{"HOME", "/home/c"}, {"XDG_DATA_HOME", "relative"}, {"XDG_CACHE_HOME", ""}},
    };
    for (const auto& env : environments) {
        // Cleared first, or the XDG folders of the first case would still be set in the second.
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        // The engine's parser gets no arguments and the same process environment, so its defaults
        // are what is compared.
        const auto engine = vesk::ParseEngineOptions({}, [](const char* name) { return std::getenv(name); });
        ASSERT_TRUE(engine);
        EXPECT_EQ(app::micTestRawRoot().string(), engine->micTestRawRoot);
        EXPECT_EQ(app::micTestCacheRoot().string(), engine->micTestCacheRoot);
    }
}

}  // namespace
}  // namespace vesk::test
#endif
