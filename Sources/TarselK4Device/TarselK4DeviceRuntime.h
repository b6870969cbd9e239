#pragma once
#include <MacDevicePlugin.h>

namespace vesk::tarselk4 {

// The model's profile seeding, snapshot normalisation and engine mapping, computed with this
// library's own copy of the agent core. Holds no state, so any number of threads may call it.
class TarselK4DeviceRuntime final : public agent::MacDeviceRuntimeBase {
public:
    static constexpr const char* className = "_TtC14TarselK4Device21TarselK4DeviceRuntime";
    std::optional<std::string> makeInitialSnapshotJSON(const std::optional<std::string>& defaultConfigJSON) const override;
    std::string normalizeSnapshotJSON(const std::string& snapshotJSON) const override;
    std::string prepareCacheForStorageJSON(const std::string& snapshotJSON) const override;
    std::string bridgeLeavesJSON(const std::string& profileId, const std::string& profileJSON) const override;
};

}  // namespace vesk::tarselk4
