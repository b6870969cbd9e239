#pragma once
#include "MacDeviceModule.h"
#include "MacDevicePlugin.h"
#include "MacObjectRuntime.h"

#include <Bundle.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace vesk::agent {

// A loaded device plug-in: kept for the whole run; the bundle is never unloaded.
struct LoadedMacDevicePlugin {
    std::filesystem::path bundleURL;
    std::shared_ptr<bundle::Bundle> bundle;
    std::shared_ptr<MacDevicePlugin> plugin;
    std::shared_ptr<MacDeviceRuntime> runtime;
};

// Finds and instantiates a module's plug-in. Holds no state; says nothing about why a plug-in
// was not loaded (the caller logs the outcome).
class MacDeviceBundleLoader {
public:
    static std::optional<LoadedMacDevicePlugin> loadRuntime(const MacDeviceModule& module);
    // The class the module's bundle offers as its plug-in, without making an instance.
    static std::optional<MacObjectRuntime::Class> loadPrincipalClass(const MacDeviceModule& module);

private:
    struct Found {
        std::filesystem::path bundleURL;
        std::shared_ptr<bundle::Bundle> bundle;
        MacObjectRuntime::Class cls;
    };
    static std::optional<Found> findPrincipalClass(const MacDeviceModule& module);
    // candidate inside folder, as written and after resolving links.
    static bool isSafeBundlePath(const std::filesystem::path& candidate, const std::filesystem::path& folder);
};

}  // namespace vesk::agent
