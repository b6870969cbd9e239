/*
 * Answers questions about one plug-in folder from its parsed manifest: which files it names, which
 * backend fits this build, whether an audio input belongs to it and which route its interface
 * gets. File paths pass through one containment check against rootURL, so callers receive either
 * an accepted path or nothing. Results are worked out from the manifest on each call and not
 * cached. MacDiscoveredDevice joins a matched descriptor and module into the JSON shown by the
 * interface.
 */
#include "MacDeviceModule.h"

#include "MacDeviceText.h"

#include <ContainedPath.h>

namespace vesk::agent {

namespace {

std::optional<std::filesystem::path> inside(const std::filesystem::path& folder, const std::optional<std::string>& relative) {
    if (!relative) return std::nullopt;
    return bundle::containedPath(folder, *relative);
}

}  // namespace

std::optional<std::filesystem::path> MacDeviceModule::entryURL() const { return inside(rootURL, manifest.ui.entry); }

std::optional<std::filesystem::path> MacDeviceModule::defaultConfigURL() const {
    return inside(rootURL, manifest.ui.defaultConfig);
}

bool MacDeviceModule::isShellModule() const {
    return MacDeviceText::equalsIgnoringCase(manifest.id, "shell") ||
           MacDeviceText::equalsIgnoringCase(manifest.deviceKey, "shell");
}

// The entry for this platform and architecture wins. A missing platform, a missing architecture or
// one without a backend all fall through to the top-level library, which is given the type
// "bundle" and no principal class.
std::optional<MacDevicePluginManifest::BackendBinary> MacDeviceModule::selectedBackendBinary() const {
    if (const auto platform = manifest.platforms.find(platformName); platform != manifest.platforms.end()) {
        const auto& architectures = platform->second.architectures;
        if (const auto arch = architectures.find(architectureName); arch != architectures.end() && arch->second.backend)
            return arch->second.backend;
    }
    if (manifest.backendLibrary) return MacDevicePluginManifest::BackendBinary{"bundle", *manifest.backendLibrary, std::nullopt};
    return std::nullopt;
}

std::optional<std::filesystem::path> MacDeviceModule::selectedBackendURL() const {
    const auto backend = selectedBackendBinary();
    if (!backend) return std::nullopt;
    return bundle::containedPath(rootURL, backend->library);
}

// Ids are tried before text, and a device whose ids fit no pair can still match by text, so
// vidpids widen the match and do not restrict it.
bool MacDeviceModule::matches(const AudioDeviceDescriptor& descriptor) const {
    if (isShellModule() || !descriptor.isInput) return false;
    if (!manifest.match.vidpids.empty() && descriptor.vendorId && descriptor.productId) {
        for (const auto& pair : manifest.match.vidpids)
            if (pair.vid == *descriptor.vendorId && pair.pid == *descriptor.productId) return true;
    }
    const std::string haystack = MacDeviceText::lowercased(descriptor.name + " " + descriptor.uid);
    const auto contains = [&](const std::string& needle) {
        // An empty needle would be found at position 0 of any text and so match every input.
        // Needles are plain substrings: "mic" also matches "Microphone".
        return !needle.empty() && haystack.find(MacDeviceText::lowercased(needle)) != std::string::npos;
    };
    if (contains(manifest.name) || contains(manifest.id) || contains(manifest.deviceKey)) return true;
    for (const auto& keyword : manifest.match.keywords)
        if (contains(keyword)) return true;
    return false;
}

std::string MacDeviceModule::makeRoutePrefix(const std::string& deviceKey, const std::string& id) {
    const std::string dashed = MacDeviceText::dashingNonAlphanumerics(deviceKey.empty() ? id : deviceKey);
    std::string collapsed;
    collapsed.reserve(dashed.size());
    for (char c : dashed) {
        // Skips a leading "-" and any "-" after another, so "-a--b-" becomes "a-b-" here and "a-b"
        // once the tail is trimmed.
        if (c == '-' && (collapsed.empty() || collapsed.back() == '-')) continue;
        collapsed += c;
    }
    while (!collapsed.empty() && collapsed.back() == '-') collapsed.pop_back();
    // With deviceKey "--" and id "X1" nothing is left, and the prefix is "x1".
    return collapsed.empty() ? MacDeviceText::lowercased(id) : collapsed;
}

JSONValue MacDiscoveredDevice::deviceInfo() const {
    const auto& m = module.manifest;
    return JSONValue(JSONValue::Object{
        {"deviceId", JSONValue(descriptor.uid)},
        {"registeredDeviceId", JSONValue(m.id)},
        {"pluginId", JSONValue(m.id)},
        {"deviceKey", JSONValue(m.deviceKey)},
        {"displayName", JSONValue(descriptor.name)},
        {"systemDisplayName", JSONValue(descriptor.name)},
        {"defaultDeviceName", JSONValue(descriptor.name)},
        {"model", JSONValue(m.name)},
        {"friendlyName", JSONValue(m.name)},
        {"routePath", JSONValue(module.deviceRoute())},
    });
}

}  // namespace vesk::agent
