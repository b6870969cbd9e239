#pragma once
#include "JSONValue.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The shape of a device profile and everything built in: the seed profile, the default EQ bands,
// the module keys, the seed readers, snapshot normalisation, migration of older state and the
// flattening of a profile into the engine's parameter leaves. Pure functions; each call returns a
// new value.
namespace vesk::agent::DefaultProfile {

inline constexpr int runtimeSchemaVersion = 1;
inline constexpr std::string_view eqDefaultProfileId = "preset-bass";
// The top-level members of a profile that are processing modules (a set; order carries nothing).
inline constexpr std::array<std::string_view, 11> apoModules = {
    "APO", "Rnnoise", "noise_gate", "compressor", "limiter", "de_popper",
    "de_esser", "auto_gain", "ir_reverb", "reverb_compressor", "EqChain"};
bool isApoModule(std::string_view key);

using Profiles = std::map<std::string, JSONValue>;
using ProfileIdMap = std::map<std::string, std::string>;

struct SeedResult {
    Profiles profiles;
    std::vector<std::string> order;
    std::string activeProfile;
};

// The seed profile: the 11 module objects, no identity members.
JSONValue seed();
// The seven default equaliser bands.
JSONValue defEqBands();

// A device seed (a plug-in's default configuration): none unless it has a non-empty "profiles"
// object. Every profile is re-keyed under a generated id.
std::optional<SeedResult> parseSeed(const JSONValue& seed);
// The shell-mode seed (none when there is no usable file); always yields at least one mode.
SeedResult parseShellSeed(const std::optional<JSONValue>& seed);

// Gives every equaliser without an active EQ-profile id one.
JSONValue normalizeSnapshot(const JSONValue& snapshot);

struct MigratedSnapshot {
    JSONValue snapshot;
    ProfileIdMap profileIdMap;
};
// State of the older single-file layout into the current form; none when it holds no profiles.
std::optional<MigratedSnapshot> migrateLegacySnapshot(const JSONValue& legacy);

struct MigratedProfiles {
    Profiles profiles;
    std::vector<std::string> order;
    std::string activeProfile;
    ProfileIdMap profileIdMap;
};
MigratedProfiles migrateProfiles(const Profiles& profiles, const std::vector<std::string>& order,
                                 const std::string& active);
JSONValue migrateProfile(const JSONValue& profile, const std::string& legacyId, const std::string& runtimeId);
JSONValue migrateEqProfile(const JSONValue& eqProfile, const std::string& legacyId, const std::string& runtimeId);

// One engine parameter: /profiles/<profile id>/<module key>[/<member or index>...] and a scalar.
struct Leaf {
    std::string path;
    JSONValue value;
    friend bool operator==(const Leaf&, const Leaf&) = default;
};
std::vector<Leaf> apoLeaves(const JSONValue& profile, const std::string& profileId);
void flatten(const JSONValue& value, const std::string& prefix, std::vector<Leaf>& into);

// A random version-4 UUID, upper-case hexadecimal, 36 characters.
std::string generateId();

}  // namespace vesk::agent::DefaultProfile
