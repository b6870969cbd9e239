#pragma once
#include "AudioDeviceDescriptor.h"
#include "JSONValue.h"
#include "MacDevicePluginManifest.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::agent {

// One plug-in folder and its manifest. Every path a manifest names is resolved inside the folder:
// one that leaves it, as written or through a link, is treated as absent.
struct MacDeviceModule {
    // The platform key and architecture under "platforms" that this build's backends are listed by.
    static constexpr const char* platformName = "linux";
#if defined(__aarch64__)
    static constexpr const char* architectureName = "arm64";
#else
    static constexpr const char* architectureName = "x86_64";
#endif

    std::filesystem::path rootURL;
    std::filesystem::path manifestURL;
    MacDevicePluginManifest manifest;
    std::string routePrefix;

    std::string deviceRoute() const { return "/" + routePrefix + "/index.html"; }
    std::optional<std::filesystem::path> entryURL() const;
    std::optional<std::filesystem::path> defaultConfigURL() const;
    bool isShellModule() const;
    std::optional<MacDevicePluginManifest::BackendBinary> selectedBackendBinary() const;
    std::optional<std::filesystem::path> selectedBackendURL() const;

    bool matches(const AudioDeviceDescriptor& descriptor) const;

    // The URL path prefix of a module's interface: deviceKey (else id) with every run of
    // non-alphanumerics turned into one "-", lower-cased, trimmed of "-"; the id lower-cased when
    // nothing is left.
    static std::string makeRoutePrefix(const std::string& deviceKey, const std::string& id);
};

// A physical input matched to the module that supports it.
struct MacDiscoveredDevice {
    AudioDeviceDescriptor descriptor;
    MacDeviceModule module;

    // The device as the interface shows it: ten string members.
    JSONValue deviceInfo() const;
};

}  // namespace vesk::agent
