/*
 * Fills the settings in layers: the struct's own defaults, then microphone-test folders derived
 * from the environment, then the argument pairs, each overwriting one field. An option given twice
 * therefore keeps its last value, and the environment is reached only through the lookup passed
 * in.
 */
#include "EngineOptions.h"

#include <algorithm>
#include <cstdlib>

namespace vesk {

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the fallback under HOME.
std::string xdgFolder(const EnvLookup& env, const char* variable, const std::string& home, const char* fallback)
{
    const char* value = env(variable);
    // A relative value is ignored, as the XDG rules ask, so "data" gives the same folder as an
    // unset variable.
    if (value && value[0] == '/')
        return value;
    return home + fallback;
}

}  // namespace

std::optional<EngineOptions> ParseEngineOptions(const std::vector<std::string>& args, const EnvLookup& env)
{
    EngineOptions options;
    const char* homeValue = env("HOME");
    const std::string home = homeValue ? homeValue : "/tmp";
    // With HOME at "/home/u" and no XDG variable this becomes
    // "/home/u/.local/share/VeskStudio/mictest".
    options.micTestRawRoot = xdgFolder(env, "XDG_DATA_HOME", home, "/.local/share") + "/VeskStudio/mictest";
    options.micTestCacheRoot = xdgFolder(env, "XDG_CACHE_HOME", home, "/.cache") + "/VeskStudio/mictest";

    for (std::size_t i = 0; i < args.size(); i += 2) {
        // An odd number of arguments ends here, and the settings read so far are dropped.
        if (i + 1 >= args.size())
            return std::nullopt;
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        if (option == "--output") {
            options.outputUid = value;
        } else if (option == "--input") {
            options.inputUid = value;
        } else if (option == "--bridge-socket") {
            options.socketPath = value;
        } else if (option == "--parent-pid") {
            // strtol semantics; only the low 32 bits are kept.
            const long pid = std::strtol(value.c_str(), nullptr, 10);
            // With a 64-bit long, 4294967297 becomes 1. Text without leading digits gives 0, which
            // means no parent watch.
            options.parentPid = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(pid)));
        } else if (option == "--mic-test-raw-root") {
            options.micTestRawRoot = value;
        } else if (option == "--mic-test-cache-root") {
            options.micTestCacheRoot = value;
        } else if (option == "--profile-wait-ms") {
            // Bounded to a minute: the wait is a start-up grace, never a way to stay silent.
            const long ms = std::strtol(value.c_str(), nullptr, 10);
            // "-5" becomes 0 and "90000" becomes 60000; clamping before the cast keeps the value
            // within 32 bits.
            options.profileWaitMs = static_cast<std::int32_t>(std::clamp(ms, 0L, 60000L));
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::string EngineUsage(const std::string& programName)
{
    // These names repeat the ones matched in ParseEngineOptions() and must change together with
    // them.
    return "用法: " + programName +
           " [--output UID] [--input UID] [--bridge-socket PATH] [--parent-pid PID] [--mic-test-raw-root PATH] "
           "[--mic-test-cache-root PATH] [--profile-wait-ms MS]\n";
}

}  // namespace vesk
