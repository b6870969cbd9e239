#pragma once
#include "AudioDeviceDescriptor.h"
#include "MacDeviceModule.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::agent {

// One folder the static HTTP server serves under a URL prefix.
struct MacDeviceHTTPMount {
    std::string prefix;
    std::filesystem::path folder;
    friend bool operator==(const MacDeviceHTTPMount&, const MacDeviceHTTPMount&) = default;
};

// The plug-in folders found at start-up, in ascending order of manifest id. Immutable after load,
// so any thread may read it without a lock.
class MacDeviceModuleManager {
public:
    using Environment = std::map<std::string, std::string>;

    // Whether the current directory's "plugins/devices" is searched (development builds only: a
    // folder there could otherwise put its own code into the application).
    static const bool developmentRootEnabled;

    // VESK_PLUGIN_ROOT, then the resource folder's "plugins/devices", then (when enabled) the
    // current directory's; later duplicates of a path dropped.
    static std::vector<std::filesystem::path> defaultRoots(const Environment& environment,
                                                           const std::optional<std::filesystem::path>& resourceFolder,
                                                           const std::filesystem::path& currentDirectory,
                                                           bool includeCurrentDirectory = developmentRootEnabled);
    // Of the paths with the same standardized form, the first.
    static std::vector<std::filesystem::path> dedupedURLs(const std::vector<std::filesystem::path>& roots);

    // Never fails: unreadable roots and folders, invalid manifests and repeated ids are skipped.
    static std::shared_ptr<const MacDeviceModuleManager> load(const std::vector<std::filesystem::path>& roots);

    const std::vector<MacDeviceModule>& modules() const noexcept { return modules_; }
    std::optional<MacDeviceModule> shellModule() const;
    std::optional<MacDeviceModule> primaryDeviceModule(const std::optional<std::string>& fallbackId) const;
    std::optional<MacDeviceModule> module(const std::string& id) const;
    std::vector<MacDeviceHTTPMount> httpMounts() const;
    std::vector<MacDiscoveredDevice> discoverDevices(const std::vector<AudioDeviceDescriptor>& descriptors) const;

private:
    explicit MacDeviceModuleManager(std::vector<MacDeviceModule> modules) : modules_(std::move(modules)) {}

    std::vector<MacDeviceModule> modules_;
};

}  // namespace vesk::agent
