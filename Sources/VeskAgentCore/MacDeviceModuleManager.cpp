/*
 * Finds plug-in folders under a list of roots, reads their manifests once and then answers lookups
 * from the resulting list. The usual path is defaultRoots to choose the roots, load to build the
 * manager, and discoverDevices and httpMounts to connect modules with audio inputs and the web
 * server. Root order decides which folder keeps a repeated id, while the later sort by id decides
 * which module a lookup meets first. Lookups return copies, so their results do not depend on the
 * manager's lifetime.
 */
#include "MacDeviceModuleManager.h"

#include "MacDeviceText.h"

#include <ContainedPath.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#ifndef VESK_DEV_PLUGIN_ROOT
// A build that does not define this leaves the current directory out of the default search.
#define VESK_DEV_PLUGIN_ROOT 0
#endif

namespace vesk::agent {

namespace fs = std::filesystem;

namespace {

// Manifests are small; a larger file is not one.
constexpr std::uintmax_t maxManifestBytes = 1 << 20;

// A missing, oversized, unreadable or malformed file gives nullopt in the same way, so load can
// skip the folder without knowing the cause. A file of exactly 1048576 bytes is still accepted.
std::optional<MacDevicePluginManifest> readManifest(const fs::path& file) {
    std::error_code ec;
    // Checked before opening, because reading something like a named pipe could block start-up.
    // The check follows links, so a link to a regular file passes.
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec || size > maxManifestBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto value = JSONValue::parse(text);
    return value ? MacDevicePluginManifest::parse(*value) : std::nullopt;
}

// Visible entries of a folder, by name, so the first folder of an id is the same on every start.
std::vector<fs::path> listing(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A root that can't be opened sets ec, so the loop never starts and the listing is empty. An
    // error during the walk ends it and keeps the entries gathered so far.
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() != '.') out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

const bool MacDeviceModuleManager::developmentRootEnabled = VESK_DEV_PLUGIN_ROOT != 0;

std::vector<fs::path> MacDeviceModuleManager::defaultRoots(const Environment& environment,
                                                           const std::optional<fs::path>& resourceFolder,
                                                           const fs::path& currentDirectory,
                                                           bool includeCurrentDirectory) {
    std::vector<fs::path> roots;
    // A variable set to empty text counts as unset; otherwise it would add an empty path as a
    // root.
    if (const auto it = environment.find("VESK_PLUGIN_ROOT"); it != environment.end() && !it->second.empty())
        roots.emplace_back(it->second);
    if (resourceFolder) roots.push_back(*resourceFolder / "plugins" / "devices");
    if (includeCurrentDirectory) roots.push_back(currentDirectory / "plugins" / "devices");
    return dedupedURLs(roots);
}

std::vector<fs::path> MacDeviceModuleManager::dedupedURLs(const std::vector<fs::path>& roots) {
    std::vector<fs::path> out;
    std::set<std::string> seen;
    for (const auto& root : roots) {
        // The comparison is purely textual: links are not resolved and the disk is not touched.
        // "/x/./p/" normalizes to "/x/p/", and the step below drops the trailing separator so that
        // it equals "/x/p". The root path is exempt from that step.
        fs::path standard = root.lexically_normal();
        if (!standard.has_filename() && standard.has_parent_path() && standard != standard.root_path())
            standard = standard.parent_path();
        // The standardized form serves only as the key; the caller gets the path as it was
        // written.
        if (seen.insert(standard.string()).second) out.push_back(root);
    }
    return out;
}

// Roots are walked in the given order and folders by name within each, so an earlier root
// overrides a later one for the same id.
std::shared_ptr<const MacDeviceModuleManager> MacDeviceModuleManager::load(const std::vector<fs::path>& roots) {
    std::vector<MacDeviceModule> modules;
    std::set<std::string> seenIds;
    for (const auto& root : roots) {
        for (const auto& folder : listing(root)) {
            const fs::path manifestURL = folder / "manifest.json";
            auto manifest = readManifest(manifestURL);
            if (!manifest) continue;
            // Must be computed before the manifest is moved into the module below, since it reads
            // deviceKey and id.
            std::string prefix = MacDeviceModule::makeRoutePrefix(manifest->deviceKey, manifest->id);
            // Ids are compared without case, so "Mic" and "mic" collide and the first stays. Only
            // a manifest that parsed claims its id, so a broken folder does not hide a good one in
            // a later root.
            if (!seenIds.insert(MacDeviceText::lowercased(manifest->id)).second) continue;
            modules.push_back({folder, manifestURL, std::move(*manifest), std::move(prefix)});
        }
    }
    // UTF-8 byte order is the order of the characters' scalar values.
    std::stable_sort(modules.begin(), modules.end(),
                     [](const MacDeviceModule& a, const MacDeviceModule& b) { return a.manifest.id < b.manifest.id; });
    // The constructor is private, which std::make_shared could not call, hence the plain new.
    return std::shared_ptr<const MacDeviceModuleManager>(new MacDeviceModuleManager(std::move(modules)));
}

std::optional<MacDeviceModule> MacDeviceModuleManager::shellModule() const {
    for (const auto& m : modules_)
        if (m.isShellModule()) return m;
    return std::nullopt;
}

// The fallback id is compared with exact case, unlike in module(). If it is absent or fits
// nothing, the first module in id order that is not the shell is used, so the result is empty only
// when there is no such module.
std::optional<MacDeviceModule> MacDeviceModuleManager::primaryDeviceModule(const std::optional<std::string>& fallbackId) const {
    if (fallbackId) {
        for (const auto& m : modules_)
            if (!m.isShellModule() && (m.manifest.id == *fallbackId || m.manifest.deviceKey == *fallbackId)) return m;
    }
    for (const auto& m : modules_)
        if (!m.isShellModule()) return m;
    return std::nullopt;
}

// Id and deviceKey are tested together for one module before moving to the next, so a deviceKey
// match on an earlier module comes before an id match on a later one.
std::optional<MacDeviceModule> MacDeviceModuleManager::module(const std::string& id) const {
    for (const auto& m : modules_)
        if (MacDeviceText::equalsIgnoringCase(m.manifest.id, id) || MacDeviceText::equalsIgnoringCase(m.manifest.deviceKey, id))
            return m;
    return std::nullopt;
}

std::vector<MacDeviceHTTPMount> MacDeviceModuleManager::httpMounts() const {
    std::vector<MacDeviceHTTPMount> mounts;
    for (const auto& m : modules_) {
        // An entry naming the folder itself has no folder of its own inside the module.
        const auto entry = m.entryURL();
        // The folder served is the entry's parent: "ui/index.html" mounts the module's "ui" folder
        // under its route prefix. Modules without a usable entry get no mount.
        if (entry && bundle::isInside(entry->parent_path(), m.rootURL)) mounts.push_back({m.routePrefix, entry->parent_path()});
    }
    return mounts;
}

// Each descriptor yields at most one device, from the first module in id order that matches.
// Unmatched descriptors are dropped, the input order is kept, and one module may appear for
// several devices.
std::vector<MacDiscoveredDevice> MacDeviceModuleManager::discoverDevices(
    const std::vector<AudioDeviceDescriptor>& descriptors) const {
    std::vector<MacDiscoveredDevice> found;
    for (const auto& descriptor : descriptors) {
        const auto it = std::find_if(modules_.begin(), modules_.end(),
                                     [&](const MacDeviceModule& m) { return m.matches(descriptor); });
        if (it != modules_.end()) found.push_back({descriptor, *it});
    }
    return found;
}

}  // namespace vesk::agent
