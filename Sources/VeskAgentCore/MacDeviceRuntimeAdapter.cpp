/*
 * Builds a device's state store from its default configuration or from a saved snapshot, and hands
 * snapshots and profiles to the plug-in runtime as JSON text. Each call asks the runtime first
 * when there is one, parses its answer and otherwise goes on to the built-in logic.
 * makeLoadedStore ties the parts together: it normalises and restores a snapshot, and when that
 * leaves no profile it takes a fresh store from makeInitialStore and lays the loaded settings over
 * it.
 */
#include "MacDeviceRuntimeAdapter.h"

#include "Log.h"

#include <fstream>
#include <iterator>

namespace vesk::agent::MacDeviceRuntimeAdapter {

namespace {

// Default configurations are small; a larger file is treated as unreadable.
constexpr std::uintmax_t maxConfigBytes = 16 << 20;

// A missing path, something other than a regular file and an oversized file all give none. An
// empty file gives an empty string instead, which still goes to the runtime as text.
std::optional<std::string> readText(const std::optional<std::filesystem::path>& file) {
    if (!file) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*file, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(*file, ec);
    // The size is checked before the file is opened, so an oversized one is not read into memory.
    // A file of exactly 16,777,216 bytes still passes.
    if (ec || size > maxConfigBytes) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::shared_ptr<DeviceStateStore> storeFromSeed(DefaultProfile::SeedResult seed) {
    return std::make_shared<DeviceStateStore>(std::move(seed.profiles), std::move(seed.order), std::move(seed.activeProfile));
}

// One fresh id serves as the map key, the profile's own "id", the single entry of the order and
// the active profile; the four must agree for the store to find its profile.
std::shared_ptr<DeviceStateStore> defaultStore() {
    const std::string id = DefaultProfile::generateId();
    JSONValue profile = DefaultProfile::seed()
                            .settingAtPath(JSONValue(1), "schemaVersion")
                            .settingAtPath(JSONValue(id), "id")
                            .settingAtPath(JSONValue("Default"), "legacyKey")
                            .settingAtPath(JSONValue("Default"), "name");
    return std::make_shared<DeviceStateStore>(DeviceStateStore::Profiles{{id, std::move(profile)}},
                                              std::vector<std::string>{id}, id);
}

std::vector<std::pair<std::string, JSONValue>> defaultLeaves(const std::string& profileId, const JSONValue& profile) {
    std::vector<std::pair<std::string, JSONValue>> out;
    for (auto& leaf : DefaultProfile::apoLeaves(profile, profileId)) out.emplace_back(std::move(leaf.path), std::move(leaf.value));
    return out;
}

}  // namespace

// Tries three sources in turn: the runtime's snapshot, the seed in the default configuration, and
// the built-in profile. The last needs no input, so a store results in each case.
std::shared_ptr<DeviceStateStore> makeInitialStore(const MacDeviceRuntime* runtime, const MacDeviceModule& module) {
    const auto text = readText(module.defaultConfigURL());
    if (runtime != nullptr) {
        if (const auto answer = runtime->makeInitialSnapshotJSON(text)) {
            if (const auto snapshot = JSONValue::parse(*answer)) {
                auto store = std::make_shared<DeviceStateStore>(DeviceStateStore::Profiles{}, std::vector<std::string>{},
                                                                std::string{});
                // A snapshot the store refuses would leave the device without any profile: use the
                // seed or the default profile instead.
                if (store->restore(*snapshot)) return store;
            }
        }
    }
    // Also reached when the runtime gave no answer, or one that did not parse or restore.
    if (text) {
        if (const auto value = JSONValue::parse(*text)) {
            if (auto seed = DefaultProfile::parseSeed(*value)) return storeFromSeed(std::move(*seed));
        }
    }
    return defaultStore();
}

std::shared_ptr<DeviceStateStore> makeLoadedStore(const JSONValue& loaded, const MacDeviceRuntime* runtime,
                                                  const MacDeviceModule& module, bool* repaired) {
    auto store = std::make_shared<DeviceStateStore>(DeviceStateStore::Profiles{}, std::vector<std::string>{}, std::string());
    const JSONValue normalized = normalizeLoadedSnapshot(loaded, runtime);
    // A refused restore and an accepted one without profiles are kept apart: just the second has
    // settings worth carrying over into the repaired store.
    const bool restored = store->restore(normalized);
    if (repaired != nullptr) *repaired = false;
    if (restored && !store->profileOrder().empty()) return store;

    auto seeded = makeInitialStore(runtime, module);
    if (restored) {
        JSONValue snapshot = seeded->persistedSnapshot();
        if (const auto root = normalized.valueAtPath("root"); root && root->objectIf()) {
            for (const auto& [key, value] : *root->objectIf()) {
                // Copying "profiles" too would replace the seeded ones with the set that has just
                // yielded none.
                if (key != "profiles") snapshot = snapshot.settingAt(value, {"root", key});
            }
        }
        // The revision is the one of the restored store, not the new store's own.
        snapshot = snapshot.settingAt(JSONValue(store->rev()), {"rev"});
        seeded->restore(snapshot);
    }
    Log::warn("已保存的状态没有任何场景，已用设备默认值修复: profiles=" + std::to_string(seeded->profileOrder().size()));
    // Set for a refused snapshot as well, since the returned store then differs from what was
    // loaded.
    if (repaired != nullptr) *repaired = true;
    return seeded;
}

JSONValue normalizeLoadedSnapshot(const JSONValue& snapshot, const MacDeviceRuntime* runtime) {
    if (runtime != nullptr) {
        // Parsing is the one check made here; whether the answer has a snapshot's shape shows when
        // the store restores it.
        if (auto answer = JSONValue::parse(runtime->normalizeSnapshotJSON(snapshot.jsonString()))) return std::move(*answer);
    }
    return DefaultProfile::normalizeSnapshot(snapshot);
}

JSONValue prepareSnapshotForStorage(const JSONValue& snapshot, const MacDeviceRuntime* runtime) {
    if (runtime != nullptr) {
        if (auto answer = JSONValue::parse(runtime->prepareCacheForStorageJSON(snapshot.jsonString()))) return std::move(*answer);
    }
    return snapshot;
}

std::vector<std::pair<std::string, JSONValue>> bridgeLeaves(const MacDeviceRuntime* runtime, const std::string& profileId,
                                                            const JSONValue& profile) {
    if (runtime == nullptr) return defaultLeaves(profileId, profile);
    const auto answer = JSONValue::parse(runtime->bridgeLeavesJSON(profileId, profile.jsonString()));
    const auto* elements = answer ? answer->arrayIf() : nullptr;
    // An answer that is not an array brings the default leaves, while an empty array is accepted
    // and means no leaves.
    if (elements == nullptr) return defaultLeaves(profileId, profile);
    std::vector<std::pair<std::string, JSONValue>> out;
    for (const auto& element : *elements) {
        const auto* object = element.objectIf();
        if (object == nullptr || object->empty()) continue;
        const auto path = object->find("path");
        const auto value = object->find("value");
        // A bad element is skipped by itself. [{"path":"a","value":1},{"value":2},3] gives the one
        // pair for "a".
        if (path == object->end() || path->second.stringIf() == nullptr || value == object->end()) continue;
        out.emplace_back(*path->second.stringIf(), value->second);
    }
    return out;
}

}  // namespace vesk::agent::MacDeviceRuntimeAdapter
