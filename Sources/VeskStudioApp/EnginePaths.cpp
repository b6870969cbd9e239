#include "EnginePaths.h"

#include "StatePersistence.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::app {

namespace fs = std::filesystem;

EnvLookup processEnvironment() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

namespace {

// Ours, a real folder (not a link) and closed to everybody else.
bool isPrivateFolder(const fs::path& folder, uid_t uid) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

fs::path homeFolder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        if (const passwd* entry = getpwuid(getuid()); entry != nullptr) home = entry->pw_dir;
    }
    return home != nullptr ? fs::path(home) : fs::path("/tmp");
}

}  // namespace

fs::path privateRuntimeFolder(const fs::path& base, uid_t uid) {
    const fs::path folder = base / ("vesk-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    if (isPrivateFolder(folder, uid)) return folder;
    // Someone else's folder (or a link) sits on our name: never use it, make a fresh one.
    std::string pattern = (base / "vesk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

std::string engineSocketPath(const EnvLookup& env, pid_t pid) {
    if (const char* fromEnv = env("VESK_ENGINE_SOCK"); fromEnv != nullptr) return fromEnv;
    const std::string name = "vesk_engine-" + std::to_string(pid) + ".sock";
    if (const char* runtime = env("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return (fs::path(runtime) / name).string();
    }
    const fs::path folder = privateRuntimeFolder("/tmp", ::getuid());
    // Without any private folder the engine is not given a shared path: the empty path makes the
    // engine's socket fail and the bridge report it, instead of listening where others can reach.
    return folder.empty() ? std::string() : (folder / name).string();
}

fs::path micTestRawRoot() { return agent::StatePersistence::defaultSupportRootURL() / "mictest"; }

fs::path micTestCacheRoot() {
    fs::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
        base = cache;
    } else {
        base = homeFolder() / ".cache";
    }
    return base / "VeskStudio" / "mictest";
}

}  // namespace vesk::app
