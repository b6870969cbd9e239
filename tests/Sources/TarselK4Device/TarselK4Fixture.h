/*
 * Loads the plug-in for the tests and turns a store's profiles into text that can be compared
 * across stores. Loading runs as a chain of member initialisers, from folder to manager to module
 * to runtime, and one instance serves the whole process. Blanking the ids lets two separately
 * built stores compare equal.
 */
#pragma once
#include <MacDeviceBundleLoader.h>
#include <MacDeviceModuleManager.h>
#include <MacDeviceRuntimeAdapter.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vesk::test {

// The plug-in folders of the build, and the model's plug-in loaded from them once per process.
struct TarselK4Plugin {
    // Members are initialised in the order declared, and each of these three uses the one before,
    // so they must not be reordered.
    std::shared_ptr<const agent::MacDeviceModuleManager> manager =
        agent::MacDeviceModuleManager::load({std::filesystem::path(VESK_RESOURCE_BUILD_DIR) / "plugins/devices"});
    agent::MacDeviceModule module = manager->primaryDeviceModule("TarselK4").value_or(agent::MacDeviceModule{});
    std::optional<agent::LoadedMacDevicePlugin> loaded = agent::MacDeviceBundleLoader::loadRuntime(module);

    static TarselK4Plugin& shared() {
        // Initialised on first use, and once even if several threads arrive together.
        static TarselK4Plugin plugin;
        return plugin;
    }
    // Requires that loaded holds a value; tests assert that first.
    const agent::MacDeviceRuntime& runtime() const { return *loaded->runtime; }

    std::string defaultConfig() const {
        std::ifstream in(*module.defaultConfigURL());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// Generated ids differ by design; everything else must not.
inline std::string withoutIds(const std::string& text) {
    const auto isUUIDAt = [&](std::size_t at) {
        if (at + 36 > text.size()) return false;
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const char c = text[at + i];
            // Only upper-case hex digits count, so an id in lower case stays in the text.
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
        }
        return true;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (isUUIDAt(i)) {
            out += "ID";
            i += 36;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The store's profiles in display order, ids blanked.
inline std::vector<std::string> profilesInOrder(const agent::DeviceStateStore& store) {
    std::vector<std::string> out;
    for (const auto& id : store.profileOrder()) out.push_back(withoutIds(store.get("/profiles/" + id)->jsonString()));
    return out;
}

}  // namespace vesk::test
