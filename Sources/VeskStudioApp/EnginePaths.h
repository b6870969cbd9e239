#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>

namespace vesk::app {

// Looks up an environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;
EnvLookup processEnvironment();

// The engine's control socket: VESK_ENGINE_SOCK unchanged when set (also when empty); otherwise
// "vesk_engine-<pid>.sock" in $XDG_RUNTIME_DIR when that is an absolute path, else in the user's
// own 0700 folder "/tmp/vesk-<uid>" (created when missing; refused when it is a link, belongs to
// another user or is open to others, and then a fresh private folder made with mkdtemp).
// A shared folder under a guessable name would let another user take the name first.
std::string engineSocketPath(const EnvLookup& env, pid_t pid);

// The folder for sockets when no runtime folder is set; empty when none could be made.
std::filesystem::path privateRuntimeFolder(const std::filesystem::path& base, uid_t uid);

// The microphone-test roots handed to the engine: the same XDG folders the engine itself
// defaults to, so takes live under one "VeskStudio" folder each.
std::filesystem::path micTestRawRoot();    // $XDG_DATA_HOME/VeskStudio/mictest
std::filesystem::path micTestCacheRoot();  // $XDG_CACHE_HOME/VeskStudio/mictest

}  // namespace vesk::app
