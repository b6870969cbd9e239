#pragma once
#include <MacDevicePlugin.h>

namespace vesk::tarselk4 {

// The principal class of the VESK Tarsel K4 plug-in: who it is, and its runtime.
class TarselK4DevicePlugin final : public agent::MacDevicePluginBase {
public:
    static constexpr const char* className = "TarselK4DevicePlugin";
    std::string pluginId() const override { return "TarselK4"; }
    std::string pluginVersion() const override { return "1.0.0"; }
    double pluginApiVersion() const override { return 1; }
    std::shared_ptr<agent::MacDeviceRuntime> createRuntime() const override;
};

}  // namespace vesk::tarselk4
