#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// The engine's command-line settings.
struct EngineOptions {
    std::string outputUid = "VeskVirtualMic:0";
    std::string inputUid;  // empty: automatic choice
    std::string socketPath = "/tmp/vesk_engine.sock";
    std::int32_t parentPid = 0;  // 0: no parent watch
    std::string micTestRawRoot;
    std::string micTestCacheRoot;
    // Silence until the first parameter batch (the profile) arrives, at most this long; 0: the
    // output plays from the start.
    std::int32_t profileWaitMs = 0;
};

// Looks up an environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Reads the arguments after the program name as option/value pairs. Nullopt for an unknown
// option or an option without a value (a usage error). The default microphone-test roots follow
// the agent's data and cache folders, so that both sides find the same captures.
std::optional<EngineOptions> ParseEngineOptions(const std::vector<std::string>& args, const EnvLookup& env);

// The usage line, for the program's invocation name.
std::string EngineUsage(const std::string& programName);

}  // namespace vesk
