#pragma once
#include "DefaultProfile.h"
#include "DeviceStateStore.h"
#include "JSONValue.h"
#include "MacDeviceModule.h"
#include "MacDevicePlugin.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// How the agent calls a device plug-in's runtime: text in, text out, and the built-in profile
// logic whenever there is no runtime or its answer is unusable. Never fails; holds no state.
namespace vesk::agent::MacDeviceRuntimeAdapter {

std::shared_ptr<DeviceStateStore> makeInitialStore(const MacDeviceRuntime* runtime, const MacDeviceModule& module);
// The store from a loaded snapshot. One without any profile (an older layout, or every record set
// aside as unreadable) would stay empty for good: it is repaired from the device's seed, keeping
// the other settings it holds; `repaired` then says so.
std::shared_ptr<DeviceStateStore> makeLoadedStore(const JSONValue& loaded, const MacDeviceRuntime* runtime,
                                                  const MacDeviceModule& module, bool* repaired = nullptr);
JSONValue normalizeLoadedSnapshot(const JSONValue& snapshot, const MacDeviceRuntime* runtime);
JSONValue prepareSnapshotForStorage(const JSONValue& snapshot, const MacDeviceRuntime* runtime);
std::vector<std::pair<std::string, JSONValue>> bridgeLeaves(const MacDeviceRuntime* runtime, const std::string& profileId,
                                                            const JSONValue& profile);

}  // namespace vesk::agent::MacDeviceRuntimeAdapter
