/*
 * Turns a module's selected backend into a live plug-in in two stages: first find, load and
 * register the bundle and pick its class, then instantiate that class and ask it for a runtime.
 * Both public entry points share the first stage, so its checks hold for either. A failed step
 * returns none, and the bundle's error text is dropped.
 */
#include "MacDeviceBundleLoader.h"

#include "MacDeviceText.h"

#include <ContainedPath.h>

namespace vesk::agent {

namespace fs = std::filesystem;

bool MacDeviceBundleLoader::isSafeBundlePath(const fs::path& candidate, const fs::path& folder) {
    return bundle::isInside(candidate, folder);
}

std::optional<MacDeviceBundleLoader::Found> MacDeviceBundleLoader::findPrincipalClass(const MacDeviceModule& module) {
    const auto backend = module.selectedBackendBinary();
    if (!backend || !MacDeviceText::equalsIgnoringCase(backend->type, "bundle")) return std::nullopt;
    // The library resolved inside the module's folder, or none.
    const auto candidate = module.selectedBackendURL();
    if (!candidate || !isSafeBundlePath(*candidate, module.rootURL)) return std::nullopt;
    const fs::path& bundleURL = *candidate;
    std::error_code ec;
    // With an error code the check returns false instead of throwing, so a path that can't be
    // examined also gives none.
    if (!fs::exists(bundleURL, ec)) return std::nullopt;

    std::string error;
    auto bundle = bundle::Bundle::open(bundleURL, error);
    if (!bundle) return std::nullopt;
    // A bundle whose library does not load stops here: looking its classes up by name anyway
    // could find a class of that name that another bundle registered.
    if (!bundle->load(error)) return std::nullopt;
    auto& runtime = MacObjectRuntime::shared();
    runtime.registerBundleClasses(*bundle);

    std::optional<MacObjectRuntime::Class> cls;
    // The manifest's class name wins; the bundle's own is tried when the manifest gives none or
    // the lookup misses.
    if (backend->principalClass) cls = runtime.lookUpClass(*backend->principalClass);
    if (!cls) {
        if (const auto name = bundle->principalClass()) cls = runtime.lookUpClass(*name);
    }
    if (!cls) return std::nullopt;
    return Found{bundleURL, std::move(bundle), std::move(*cls)};
}

// Makes no instance, yet still loads the library and registers its classes.
std::optional<MacObjectRuntime::Class> MacDeviceBundleLoader::loadPrincipalClass(const MacDeviceModule& module) {
    auto found = findPrincipalClass(module);
    if (!found) return std::nullopt;
    return std::move(found->cls);
}

std::optional<LoadedMacDevicePlugin> MacDeviceBundleLoader::loadRuntime(const MacDeviceModule& module) {
    auto found = findPrincipalClass(module);
    if (!found) return std::nullopt;
    auto& runtime = MacObjectRuntime::shared();
    if (!runtime.isObjectClass(found->cls)) return std::nullopt;
    auto plugin = macDevicePluginFor(runtime.instantiate(found->cls));
    if (!plugin) return std::nullopt;
    const std::string pluginId = plugin->pluginId();
    // Either manifest identifier will do; a mismatch stops before createRuntime.
    if (pluginId != module.manifest.id && pluginId != module.manifest.deviceKey) return std::nullopt;
    auto deviceRuntime = plugin->createRuntime();
    if (!deviceRuntime) return std::nullopt;
    // Members are destroyed in reverse order: runtime, plug-in, then this reference to the bundle.
    return LoadedMacDevicePlugin{found->bundleURL, std::move(found->bundle), std::move(plugin), std::move(deviceRuntime)};
}

}  // namespace vesk::agent
