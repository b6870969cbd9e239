/*
 * Converts JSON text to JSON text for one device model: parse the input, let DefaultProfile or a
 * short-lived DeviceStateStore do the work, and serialise the result. Nothing is kept between
 * calls. Input that does not parse has its own fallback in each conversion: no result, the same
 * text back, or an empty list.
 */
#include "TarselK4DeviceRuntime.h"

#include <DefaultProfile.h>
#include <DeviceStateStore.h>
#include <JSONValue.h>

namespace vesk::tarselk4 {

using agent::JSONValue;
namespace DefaultProfile = agent::DefaultProfile;

std::optional<std::string> TarselK4DeviceRuntime::makeInitialSnapshotJSON(const std::optional<std::string>& defaultConfigJSON) const {
    if (!defaultConfigJSON) return std::nullopt;
    const auto config = JSONValue::parse(*defaultConfigJSON);
    if (!config) return std::nullopt;
    // Not const, because its parts are moved into the store below.
    auto seed = DefaultProfile::parseSeed(*config);
    if (!seed) return std::nullopt;
    const agent::DeviceStateStore store(std::move(seed->profiles), std::move(seed->order), std::move(seed->activeProfile));
    return store.persistedSnapshot().jsonString();
}

std::string TarselK4DeviceRuntime::normalizeSnapshotJSON(const std::string& snapshotJSON) const {
    const auto snapshot = JSONValue::parse(snapshotJSON);
    // Unparsable text is handed back unchanged, so prepareCacheForStorageJSON passes it on as it
    // came.
    if (!snapshot) return snapshotJSON;
    return DefaultProfile::normalizeSnapshot(*snapshot).jsonString();
}

// Every save stores the normalised form.
std::string TarselK4DeviceRuntime::prepareCacheForStorageJSON(const std::string& snapshotJSON) const {
    return normalizeSnapshotJSON(snapshotJSON);
}

std::string TarselK4DeviceRuntime::bridgeLeavesJSON(const std::string& profileId, const std::string& profileJSON) const {
    const auto profile = JSONValue::parse(profileJSON);
    // An empty array rather than an empty string, so the result is still valid JSON.
    if (!profile) return "[]";
    JSONValue::Array leaves;
    for (auto& leaf : DefaultProfile::apoLeaves(*profile, profileId))
        leaves.emplace_back(JSONValue::Object{{"path", JSONValue(std::move(leaf.path))}, {"value", std::move(leaf.value)}});
    return JSONValue(std::move(leaves)).jsonString();
}

}  // namespace vesk::tarselk4
